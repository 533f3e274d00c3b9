/*
 * Builds a hardware pass by giving each of its layers a mapping through LayerMappingBuilder. When
 * there is a previous pass, it also links this pass's first mappable layer to that pass's last
 * mappable layer. It records the mappings it set, so the destructor can remove only those still in
 * place. The constructor is all-or-nothing: it snapshots each layer's mapping first and restores
 * them all if building or linking throws.
 */
#include "mapping/hardware_pass.h"

#include <stdexcept>

#include "mapping/layer_mapping.h"
#include "mapping/layer_mapping_builder.h"

namespace lumeq {

HardwarePass::HardwarePass(const LayerList& layers, const LayerList& run_layers,
                           const std::vector<std::vector<hw::Component>>& components, const hw::Ident& ident,
                           const std::shared_ptr<HardwarePass>& previous, GraphFacts& graph) {
  if (components.size() != layers.size()) {
    throw std::invalid_argument("A hardware pass needs one component list per layer.");
  }
  this->layers = layers;
  // The snapshot must come before build_layer_mapping, since that call is what replaces the
  // layers' mappings that the catch block puts back.
  std::vector<std::shared_ptr<Layer::Mapping>> before;
  for (const auto& layer : layers) {
    before.push_back(layer->mapping());
  }
  try {
    LayerMappingBuilder::build_layer_mapping(layers, run_layers, components, ident, graph);
    if (previous) {
      LayerMappingBuilder::link_to_previous_pass(first_mappable_layer(layers, graph),
                                                 last_mappable_layer(previous->layers, graph));
    }
  } catch (...) {
    // A pass that could not be made leaves its layers as they were.
    for (size_t k = 0; k < layers.size(); ++k) {
      set_layer_mapping(*layers[k], before[k]);
    }
    throw;
  }
  // mappings_ is filled only after both steps succeed, in the same order as layers, which
  // clear_mappings relies on when it pairs them by index.
  for (const auto& layer : layers) {
    mappings_.push_back(layer->mapping());
  }
}

HardwarePass::~HardwarePass() { clear_mappings(); }

void HardwarePass::clear_mappings() noexcept {
  for (size_t k = 0; k < layers.size() && k < mappings_.size(); ++k) {
    // Compares by pointer, so a layer mapped again since keeps its newer mapping. A null entry is
    // skipped, so a layer the build left unmapped is not touched.
    if (mappings_[k] && layers[k]->mapping() == mappings_[k]) {
      set_layer_mapping(*layers[k], nullptr);
    }
  }
}

}  // namespace lumeq
