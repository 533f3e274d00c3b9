// Operation set-up of the Quantizer layer.
#pragma once

#include <vector>

#include "engine/sw_node.h"

namespace lumeq {
namespace sw {

// Quantizer: one operation quantizing its first input with the layer's
// "scales" and "zero_points" to "output_bits", signed when "output_signed";
// float32 inputs are scaled, other inputs only clamped ("channels_first"
// inputs come out channels last).
void set_quantizer_operations(std::vector<Operation>* ops);

}  // namespace sw
}  // namespace lumeq
