// Gives every layer of a hardware pass its LayerMapping and links the
// mappings: producer to consumer, skip connections, merges, alternative
// layers, and the first layer of a pass to the last one of the pass before.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mapping/graph_utils.h"
#include "mapping/hw_component.h"
#include "mapping/layer_mapping.h"

namespace lumeq {

class LayerMappingBuilder {
 public:
  // Maps and links one pass; components[k] belong to layers[k], `run_layers`
  // are the layers mapped into the sequence, `ident` the DMA event endpoint,
  // `graph` what the graph queries learned about the model being mapped.
  static void build_layer_mapping(const LayerList& layers, const LayerList& run_layers,
                                  const std::vector<std::vector<hw::Component>>& components, hw::Ident ident,
                                  GraphFacts& graph);
  // Numbers the layers of a pass and gives each its own mapping: the pass's
  // first mappable layer reads from `ident`, its last writes to it.
  static void map_standalone(const LayerList& layers, const std::vector<std::vector<hw::Component>>& components,
                             hw::Ident ident, GraphFacts& graph);
  static void map_standalone(const std::shared_ptr<Layer>& layer, const std::vector<hw::Component>& components,
                             uint8_t layer_index, std::optional<hw::Ident> input, std::optional<hw::Ident> output);
  static void link_layers_mapping(const LayerList& layers, const LayerList& run_layers, GraphFacts& graph);
  static void update_layer_mapping(const std::shared_ptr<Layer>& layer, const LayerList& layers,
                                   const LayerList& run_layers, GraphFacts& graph);
  // The first mappable layer of a pass takes its input from the last one of
  // the previous pass; nothing happens when `first` has no mapping.
  static void link_to_previous_pass(std::shared_ptr<Layer> first, std::shared_ptr<Layer> previous_last);
};

}  // namespace lumeq
