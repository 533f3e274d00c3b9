/*
 * Builds the skip-DMA components a layer requests beside its NP components, each with a default
 * Ident. The number of store components comes from three tests on the layer and the graph, while a
 * load request is always a single component.
 */
#include "mapping/skipdma_request.h"

#include "mapping/graph_utils.h"
#include "mapping/hw_basic_type.h"

namespace lumeq {
namespace {

hw::Component skipdma(hw::Type type) { return hw::Component(type, hw::Ident{}); }

}  // namespace

std::vector<hw::Component> request_skipdma_store(const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  // Each true test adds 1, so a layer asks for zero to three stores. A skip layer with a temporal
  // buffer and no separately stored dual output asks for two.
  const int count = int{layer->is_mappable_on(hw::BasicType::TNP_B)} + int{is_skip_layer(layer, graph)} +
                    int{is_dual_output_to_store_dma(layer, graph)};
  return std::vector<hw::Component>(static_cast<size_t>(count), skipdma(hw::Type::SKIP_DMA_STORE));
}

std::vector<hw::Component> request_skipdma_load() { return {skipdma(hw::Type::SKIP_DMA_LOAD)}; }

void request_skipdma(std::vector<hw::Component>* components, const std::vector<hw::Type>& types,
                     const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  // Starts at index 1, skipping the layer's NP type.
  for (size_t i = 1; i < types.size(); ++i) {
    const auto more =
        types[i] == hw::Type::SKIP_DMA_STORE ? request_skipdma_store(layer, graph) : request_skipdma_load();
    components->insert(components->end(), more.begin(), more.end());
  }
}

}  // namespace lumeq
