// The activation step of a layer's chain: the threshold-and-step activation
// of the first generation, the clipped ReLU and the lookup table.
#pragma once

#include <vector>

#include "engine/sw_node.h"

namespace lumeq {
namespace sw {

// Appends the layer's activation, if it has one: the first-generation one
// when the layer holds "threshold", else its ReLU or LUT activation.
void set_layer_activation(const Layer& layer, std::vector<Operation>* ops);

// "threshold", the step thresholds computed once from "act_step", and
// "act_bits", all taken now.
void set_activation_v1_op(std::vector<Operation>* ops, const Layer& layer);

// ReLU clipped per channel at "max_value" << "max_value_shift", brought to
// "post_op_buffer_bits"; the tensors and the width are taken now.
void set_relu_activation_op(std::vector<Operation>* ops, const Layer& layer);

// The input rescaled by "activation_scales" and "activation_shift" to 11
// bits, then looked up in "lut_values"; taken now with "post_op_buffer_bits".
void set_lut_activation_op(std::vector<Operation>* ops, const Layer& layer);

}  // namespace sw
}  // namespace lumeq
