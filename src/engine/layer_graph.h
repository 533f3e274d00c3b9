#pragma once

#include <memory>

#include "engine/sw_node.h"
#include "model/layer.h"

namespace lumeq {
namespace sw {

// The nodes of one layer, in execution order, one per operation of the
// layer's chain, each sharing the layer. Called once per layer when it joins
// a software sequence, in the mapping caller's thread; its errors fail the
// mapping.
Graph get_layer_graph(std::shared_ptr<Layer> layer);

}  // namespace sw
}  // namespace lumeq
