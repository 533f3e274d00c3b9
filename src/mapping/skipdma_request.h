// Skip-DMA channels a convolution needs besides its NPs: store channels
// that write its output (or its temporal buffer) to memory and load
// channels that bring a stored tensor back.
#pragma once

#include <memory>
#include <vector>

#include "mapping/hw_component.h"
#include "mapping/hw_type.h"

namespace lumeq {

class GraphFacts;
class Layer;

// One store component for each that holds: the layer keeps a temporal
// buffer, it is a skip layer, it is a dual-output layer needing its own
// store. May be empty.
std::vector<hw::Component> request_skipdma_store(const std::shared_ptr<Layer>& layer, GraphFacts& graph);
// Exactly one load component.
std::vector<hw::Component> request_skipdma_load();
// Appends the skip-DMA components of `types` after its first element (the
// layer's NP type): the store components for SKIP_DMA_STORE, one load
// component for any other type.
void request_skipdma(std::vector<hw::Component>* components, const std::vector<hw::Type>& types,
                     const std::shared_ptr<Layer>& layer, GraphFacts& graph);

}  // namespace lumeq
