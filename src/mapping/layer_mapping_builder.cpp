/*
 * Builds the LayerMapping of each layer in a hardware pass in two steps. map_standalone gives each
 * layer that has a component list its number, its components split into skip-DMA stores, loads and
 * the rest, and HRC or DMA endpoints at the ends of the pass. link_layers_mapping then joins each
 * layer's input list to its producer's components and sets the merge, skip-DMA and
 * alternative-layer info. link_to_previous_pass joins a pass's first layer to the previous pass's
 * last layer. The links are shared_ptrs to component lists, so a producer's output entry and its
 * consumer's input entry point to the same list.
 */
#include "mapping/layer_mapping_builder.h"

#include <algorithm>
#include <stdexcept>

#include "mapping/hw_basic_type.h"
#include "mapping/skip_connect_mapping_builder.h"

namespace lumeq {
namespace {

bool accepts(const Layer& layer, hw::BasicType type) { return layer.is_mappable_on(type); }

// An endpoint component alone in a shared list.
SharedComponents endpoint(hw::Type type, const hw::Ident& ident) {
  return std::make_shared<ComponentList>(ComponentList{hw::Component(type, ident)});
}

// HRC layers get 0 and merge layers kNoIndex without touching the counter. A host-side layer
// repeats the current number, other layers raise it first, and a TNP_B layer raises it twice. For
// example, HRC, CNP, TNP_B, FNP are numbered 0, 1, 3, 4.
uint8_t next_layer_index(const Layer& layer, uint8_t* counter) {
  if (accepts(layer, hw::BasicType::HRC)) {
    return 0;
  }
  if (accepts(layer, hw::BasicType::Merge)) {
    return LayerMapping::kNoIndex;
  }
  if (!accepts(layer, hw::BasicType::None)) {
    ++*counter;
  }
  if (accepts(layer, hw::BasicType::TNP_B)) {
    // A temporal buffer takes two numbers and carries the second.
    ++*counter;
  }
  return *counter;
}

bool contains(const LayerList& layers, const std::shared_ptr<Layer>& layer) {
  return std::find(layers.begin(), layers.end(), layer) != layers.end();
}

}  // namespace

void LayerMappingBuilder::build_layer_mapping(const LayerList& layers, const LayerList& run_layers,
                                              const std::vector<std::vector<hw::Component>>& components,
                                              hw::Ident ident, GraphFacts& graph) {
  // Every mapping must exist before linking, because linking looks up producers with
  // layer_mapping, which throws when a mapping is missing.
  map_standalone(layers, components, ident, graph);
  link_layers_mapping(layers, run_layers, graph);
}

void LayerMappingBuilder::map_standalone(const LayerList& layers,
                                         const std::vector<std::vector<hw::Component>>& components,
                                         hw::Ident ident, GraphFacts& graph) {
  const std::shared_ptr<Layer> first = first_mappable_layer(layers, graph);
  const std::shared_ptr<Layer> last = last_mappable_layer(layers, graph);
  uint8_t counter = 0;
  // components[k] belongs to layers[k]; layers.at throws std::out_of_range if components is
  // longer, and layers beyond components.size() get no mapping.
  for (size_t k = 0; k < components.size(); ++k) {
    const std::shared_ptr<Layer>& layer = layers.at(k);
    const uint8_t layer_index = next_layer_index(*layer, &counter);
    std::optional<hw::Ident> input;
    // The first mappable layer reads its input from the DMA at `ident`, except an HRC layer, which
    // reads from the HRC endpoint instead.
    if (layer == first && !accepts(*layer, hw::BasicType::HRC)) {
      input = ident;
    }
    std::optional<hw::Ident> output;
    // The last mappable layer writes to the DMA; link_to_previous_pass may later replace this
    // endpoint with the next pass's first layer.
    if (layer == last) {
      output = ident;
    }
    map_standalone(layer, components[k], layer_index, input, output);
  }
}

void LayerMappingBuilder::map_standalone(const std::shared_ptr<Layer>& layer,
                                         const std::vector<hw::Component>& components, uint8_t layer_index,
                                         std::optional<hw::Ident> input, std::optional<hw::Ident> output) {
  auto mapping = std::make_shared<LayerMapping>(layer_index);
  if (accepts(*layer, hw::BasicType::HRC)) {
    mapping->input_components.push_back(endpoint(hw::Type::HRC, hw::HRC_IDENT));
  } else if (input) {
    mapping->input_components.push_back(endpoint(hw::Type::DMA, *input));
  }
  for (const hw::Component& component : components) {
    // Skip-DMA components are kept out of the main list, so that list holds only components of
    // other types.
    if (component.type == hw::Type::SKIP_DMA_STORE) {
      mapping->skipdma_stores.push_back(component);
    } else if (component.type == hw::Type::SKIP_DMA_LOAD) {
      mapping->skipdma_loads.push_back(component);
    } else {
      mapping->components->push_back(component);
    }
  }
  // This is set only on a TNP_B layer that has at least one skip-DMA load or store.
  mapping->tnp_b_skipdma = (!mapping->skipdma_loads.empty() || !mapping->skipdma_stores.empty()) &&
                           accepts(*layer, hw::BasicType::TNP_B);
  if (output) {
    mapping->output_components.push_back(endpoint(hw::Type::DMA, *output));
    mapping->outputs_to_dma = true;
  }
  set_layer_mapping(*layer, std::move(mapping));
}

void LayerMappingBuilder::link_layers_mapping(const LayerList& layers, const LayerList& run_layers,
                                              GraphFacts& graph) {
  for (const auto& layer : layers) {
    // Host-side and merge layers are not linked.
    if (!accepts(*layer, hw::BasicType::None) && !accepts(*layer, hw::BasicType::Merge)) {
      update_layer_mapping(layer, layers, run_layers, graph);
    }
  }
}

void LayerMappingBuilder::update_layer_mapping(const std::shared_ptr<Layer>& layer, const LayerList& layers,
                                               const LayerList& run_layers, GraphFacts& graph) {
  const LayerList inbounds = layer->inbound_layers();
  // A layer without inbound layers keeps only the endpoints map_standalone gave it.
  if (inbounds.empty()) {
    return;
  }
  LayerMapping& mapping = layer_mapping(*layer);
  shift_output_into_sram(layer, graph);
  if (is_merge(layer, graph)) {
    set_merge_layer_info(layer, layers, run_layers, graph);
  }
  // Channel info is set only for the store or load components that map_standalone's split actually
  // found.
  if (mapping.skipdma_store()) {
    set_skipdma_store_channel_info(layer, layers, run_layers, graph);
  }
  if (mapping.skipdma_store_dual_output()) {
    set_skipdma_store_channel_dual_output_info(layer, run_layers, graph);
  }
  if (mapping.skipdma_load()) {
    set_skipdma_load_channel_info(layer, layers, run_layers, graph);
  }
  if (is_alt_layer(layer, graph)) {
    set_alt_layers(layer, layers, &mapping.output_components, graph);
  }
  // Only the first inbound layer is checked; a producer outside `layers` is not linked here.
  if (!contains(layers, inbounds.front())) {
    return;
  }
  const std::shared_ptr<Layer> producer = previous_mappable_layer(layer, graph);
  if (!producer) {
    // A graph can feed a layer through merges alone (an Add of Adds).
    throw std::runtime_error("Layer '" + layer->get_name() + "' has no mappable producer.");
  }
  LayerMapping& producer_mapping = layer_mapping(*producer);
  mapping.input_components.push_back(producer_mapping.components);
  // An alternative layer fills its own output list through set_alt_layers, so its output list and
  // output_layer_index are left alone here.
  if (!is_alt_layer(producer, graph)) {
    producer_mapping.output_components.push_back(mapping.components);
    producer_mapping.output_layer_index = mapping.layer_index;
  }
  if (accepts(*layer, hw::BasicType::TNP_B)) {
    // The producer also feeds the buffer's load channel.
    producer_mapping.output_components.push_back(std::make_shared<ComponentList>(mapping.skipdma_loads));
  }
}

void LayerMappingBuilder::link_to_previous_pass(std::shared_ptr<Layer> first, std::shared_ptr<Layer> previous_last) {
  // A missing layer or an unmapped first layer leaves both passes unchanged, but previous_last
  // must have a mapping or layer_mapping throws.
  if (!first || !previous_last) {
    return;
  }
  LayerMapping* first_mapping = find_layer_mapping(*first);
  if (!first_mapping) {
    return;
  }
  LayerMapping& previous_mapping = layer_mapping(*previous_last);
  // The output list is replaced rather than appended to, so the DMA endpoint from map_standalone
  // is dropped.
  previous_mapping.output_components = {first_mapping->components};
  previous_mapping.outputs_to_dma = false;
  // Both sides store the same number; for example, a last layer numbered 4 gives link 5.
  const auto link = static_cast<uint8_t>(previous_mapping.layer_index + 1);
  previous_mapping.output_layer_index = link;
  first_mapping->input_layer_index = link;
  // This is appended after any DMA endpoint map_standalone gave the first layer, so that endpoint
  // remains the first input entry.
  first_mapping->input_components.push_back(previous_mapping.components);
}

}  // namespace lumeq
