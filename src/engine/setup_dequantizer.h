// Operation set-up of the dequantizer.
#pragma once

#include <vector>

#include "engine/sw_node.h"

namespace lumeq {
namespace sw {

// Dequantizer: its integer input times "scales" per channel, as float32.
void set_dequantizer_operations(std::vector<Operation>* ops);

}  // namespace sw
}  // namespace lumeq
