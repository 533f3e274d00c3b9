#include "engine/sw_routing.h"

#include <algorithm>

namespace lumeq {
namespace sw {
namespace {

// The routing entry that feeds from layer `from`: the last node of that
// layer in the run list, else the sample input.
size_t source_entry(const Graph& run, Layer* from) {
  for (size_t m = run.size(); m-- > 0;) {
    if (run[m]->layer.get() == from) {
      return m + 1;
    }
  }
  return 0;
}

}  // namespace

Routing build_routing(const Graph& run) {
  Routing routing;
  routing.entries.resize(run.size() + 1);
  routing.slot_counts.resize(run.size(), 1);
  for (size_t n = 0; n < run.size(); ++n) {
    Layer* layer = run[n]->layer.get();
    if (n > 0 && run[n - 1]->layer.get() == layer) {
      routing.entries[n].emplace_back(n, 0);
      continue;
    }
    const std::vector<std::shared_ptr<Layer>> inbounds = layer->inbound_layers();
    routing.slot_counts[n] = std::max<size_t>(1, inbounds.size());
    if (inbounds.empty()) {
      routing.entries[0].emplace_back(n, 0);
      continue;
    }
    for (size_t k = 0; k < inbounds.size(); ++k) {
      std::shared_ptr<Layer> from = inbounds[k];
      if (from->params()->layer_type() == LayerType::InputData) {
        const auto before = from->inbound_layers();
        if (before.empty()) {
          routing.entries[0].emplace_back(n, k);
          continue;
        }
        from = before.front();
      }
      routing.entries[source_entry(run, from.get())].emplace_back(n, k);
    }
  }
  return routing;
}

}  // namespace sw
}  // namespace lumeq
