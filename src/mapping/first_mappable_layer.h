#pragma once

#include <memory>
#include <vector>

#include "model/layer.h"

namespace lumeq {

// The first layer of the graph, by depth from the input (ties: list order),
// that needs a hardware component of its own: neither a host-side layer nor
// a merging layer. Null when there is none.
std::shared_ptr<Layer> first_mappable_layer(const std::vector<std::shared_ptr<Layer>>& layers);

}  // namespace lumeq
