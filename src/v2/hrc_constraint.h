// Whether an InputConv2D layer fits the input convolution block (HRC).
#pragma once

#include "mapping/mapping_status.h"
#include "model/layer.h"

namespace lumeq {
namespace v2 {

// Checks the kernel, stride, pooling, input size, activation, output width,
// filters, weights and padding of an InputConv2D layer. Every broken rule is
// reported, in one status. Throws only when the "weights" elements are not
// signed bytes, or when a parameter is missing.
MappingStatus check_input_conv2d_constraints(const Layer& layer);

}  // namespace v2
}  // namespace lumeq
