#include "mapping/hybrid_backend.h"

#include <algorithm>

#include "mapping/graph_utils.h"
#include "model/backends.h"

namespace lumeq {

MappingStatusGroup HybridBackend::map(std::vector<std::shared_ptr<Layer>>* layers,
                                      std::vector<std::shared_ptr<Sequence>>* sequences,
                                      std::shared_ptr<MapConstraints> constraints) {
  const DepthCacheScope depth_cache;
  const std::shared_ptr<Backend> hardware = get_backend(BackendType::Hardware);
  const std::shared_ptr<Backend> software = get_backend(BackendType::Software);
  while (!layers->empty()) {
    const size_t before = sequences->size();
    hardware->map(layers, sequences, constraints);
    if (sequences->size() > before) {
      continue;
    }
    const LayerList group = get_layers_to_map_together(*layers);
    LayerList to_software = group;
    const MappingStatusGroup result = software->map(&to_software, sequences, nullptr);
    if (result.failed) {
      return result;
    }
    for (const auto& layer : group) {
      const auto found = std::find(layers->begin(), layers->end(), layer);
      if (found != layers->end()) {
        layers->erase(found);
      }
    }
  }
  return MappingStatusGroup::success();
}

}  // namespace lumeq
