#include "mapping/mesh.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "mapping/text_format.h"

namespace lumeq {

Mesh::Mesh(IpVersion version, const hw::Ident& dma_event, const hw::Ident& dma_conf, std::optional<np::Info> hrc,
           std::vector<np::Info> nps, std::vector<np::Info> skip_dmas)
    : version(version),
      dma_event(dma_event),
      dma_conf(dma_conf),
      hrc(std::move(hrc)),
      nps(std::move(nps)),
      skip_dmas(std::move(skip_dmas)),
      np_sram_size(SramSize::for_ip(version)) {
  if (version != IpVersion::v1 && version != IpVersion::v2 && version != IpVersion::wisp) {
    throw std::runtime_error("The mesh should have a valid IP version.");
  }
  check_addressable(version, this->nps);
}

void Mesh::check_addressable(IpVersion version, const std::vector<np::Info>& nps) {
  if (version == IpVersion::wisp) {
    return;
  }
  // Every configuration block of these generations selects its NP with a
  // one-hot field of 4 bits: an NP past the fourth of its node could never
  // be programmed, and would fail only once a mapping happened to use it.
  for (const np::Info& np : nps) {
    if (np.ident.id > kMaxNpId) {
      throw std::invalid_argument(text::format("The NP at column {}, row {} has id {}: a node holds NPs 0 to {}.",
                                               np.ident.col, np.ident.row, np.ident.id, kMaxNpId));
    }
  }
}

bool Mesh::has_lut_on_all_nps() const {
  if (hrc && !hrc->has_lut) {
    return false;
  }
  return std::all_of(nps.begin(), nps.end(), [](const np::Info& np) { return np.has_lut; });
}

bool Mesh::operator==(const Mesh& o) const {
  return version == o.version && dma_event == o.dma_event && dma_conf == o.dma_conf && hrc == o.hrc &&
         nps == o.nps && skip_dmas == o.skip_dmas && np_sram_size == o.np_sram_size;
}

}  // namespace lumeq
