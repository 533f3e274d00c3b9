#include "mapping/first_mappable_layer.h"

#include <algorithm>
#include <unordered_map>

#include "mapping/hw_basic_type.h"

namespace lumeq {

std::shared_ptr<Layer> first_mappable_layer(const std::vector<std::shared_ptr<Layer>>& layers) {
  // Layers come in graph order, so every inbound layer's depth is known
  // before its outbound layers'; inbound layers outside the list count as
  // the input.
  std::unordered_map<const Layer*, size_t> depth;
  std::shared_ptr<Layer> best;
  size_t best_depth = 0;
  for (const auto& layer : layers) {
    size_t d = 0;
    for (const auto& inbound : layer->inbound_layers()) {
      const auto found = depth.find(inbound.get());
      d = std::max(d, found == depth.end() ? size_t{1} : found->second + 1);
    }
    depth[layer.get()] = d;
    const bool mappable = !layer->is_mappable_on(hw::BasicType::None) && !layer->is_mappable_on(hw::BasicType::Merge);
    if (mappable && (!best || d < best_depth)) {
      best = layer;
      best_depth = d;
    }
  }
  return best;
}

}  // namespace lumeq
