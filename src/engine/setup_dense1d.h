// Operation set-up of the one-dimensional dense layer.
#pragma once

#include <vector>

#include "engine/kernel_call.h"
#include "engine/sw_node.h"

namespace lumeq {
namespace sw {

// Dense1D: its input flattened to (1, 1, N), shifted by "input_shift",
// multiplied by "weights" with saturation to "buffer_bits", plus its bias
// at "post_op_buffer_bits".
void set_dense_operations(std::vector<Operation>* ops);

// The matrix product of a Dense1D layer, saturated to "buffer_bits" (its
// node), or with the post-processing applied to each row of sums as the
// product writes it. It keeps its own packed weights.
KernelCall dense1d_kernel(const Layer& layer);

// `input` as (1, 1, N), N the product of its first three dimensions (missing
// ones count as 1): row-major int8 and uint8 values as they are, any other
// input in its int32 form. A fourth dimension above 1 is
// refused by the reshape.
std::shared_ptr<const Dense> flatten(const std::shared_ptr<const Dense>& input);

}  // namespace sw
}  // namespace lumeq
