#include "mapping/mesh.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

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
