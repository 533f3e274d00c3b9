/*
 * Flattens a layer's mapping into a LayerRouting and gives the register builders flat source and
 * destination component lists. routing_of copies the mapping once, and source_components and
 * destination_components then concatenate its per-layer lists. The skipdma flag decides which side
 * the skip-DMA stores land on.
 */
#include "v1/layer_routing.h"

#include "mapping/layer_mapping.h"

namespace lumeq {
namespace v1 {
namespace {

void append(std::vector<hw::Component>* to, const std::vector<hw::Component>& from) {
  to->insert(to->end(), from.begin(), from.end());
}

}  // namespace

std::vector<hw::Component> LayerRouting::source_components() const {
  std::vector<hw::Component> all;
  for (const auto& list : sources) {
    append(&all, list);
  }
  append(&all, skipdma_loads);
  // The stores go here with skipdma and into destination_components without it, so the two lists
  // together hold them exactly once.
  if (skipdma) {
    append(&all, skipdma_stores);
  }
  return all;
}

std::vector<hw::Component> LayerRouting::destination_components() const {
  std::vector<hw::Component> all;
  for (const auto& list : destinations) {
    append(&all, list);
  }
  if (!skipdma) {
    append(&all, skipdma_stores);
  }
  return all;
}

LayerRouting routing_of(const Layer& layer) {
  const LayerMapping& mapping = layer_mapping(layer);
  LayerRouting routing;
  if (mapping.components) {
    routing.components = *mapping.components;
  }
  routing.layer_index = mapping.layer_index;
  routing.routing = mapping.output_layer_index;
  routing.sources_p2p = mapping.sources_p2p;
  routing.destinations_p2p = mapping.destinations_p2p;
  routing.link = mapping.input_layer_index;
  routing.skipdma = mapping.tnp_b_skipdma;
  for (const SharedComponents& list : mapping.input_components) {
    // A null list becomes an empty one, so entry k of sources still matches input k of the
    // mapping.
    routing.sources.push_back(list ? *list : ComponentList{});
  }
  for (const SharedComponents& list : mapping.output_components) {
    routing.destinations.push_back(list ? *list : ComponentList{});
  }
  routing.skipdma_stores = mapping.skipdma_stores;
  routing.skipdma_loads = mapping.skipdma_loads;
  return routing;
}

}  // namespace v1
}  // namespace lumeq
