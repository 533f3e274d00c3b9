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
  check_addressable_skip_dmas(version, this->skip_dmas);
}

namespace {

// Every configuration block of the v1 and v2 generations selects its
// component (an NP or a skip DMA) with a one-hot field of 4 bits: one past
// the fourth of its node could never be programmed, and would fail only once
// a mapping happened to use it.
void check_ids(IpVersion version, const std::vector<np::Info>& components, const char* message) {
  if (version == IpVersion::wisp) {
    return;
  }
  for (const np::Info& component : components) {
    if (component.ident.id > Mesh::kMaxNpId) {
      throw std::invalid_argument(text::format(message, component.ident.col, component.ident.row,
                                               component.ident.id, Mesh::kMaxNpId));
    }
  }
}

}  // namespace

void Mesh::check_addressable(IpVersion version, const std::vector<np::Info>& nps) {
  check_ids(version, nps, "The NP at column {}, row {} has id {}: a node holds NPs 0 to {}.");
}

void Mesh::check_addressable_skip_dmas(IpVersion version, const std::vector<np::Info>& skip_dmas) {
  check_ids(version, skip_dmas, "The skip DMA at column {}, row {} has id {}: a node selects ids 0 to {}.");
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
