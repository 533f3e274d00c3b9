// Whether a convolution layer's parameters fit the convolutional NPs (CNPs)
// of a v2 device. Every broken rule is reported, in rule order, in one
// failed status; nothing is thrown for a refused layer.
#pragma once

#include "mapping/hardware_constraints.h"
#include "mapping/mapping_status.h"
#include "model/layer.h"

namespace lumeq {
namespace v2 {

// Input size, filters, input-shift memory, bit widths, padding, pooling,
// kernel size, activation and the weights of one filter against one NP's
// weight memory. Throws only for a layer that is not a built Conv2D (a
// missing parameter or variable, std::bad_cast without pooling geometry).
MappingStatus check_conv2d_constraints(const HardwareConstraints& constraints, const Layer& layer);

// The same rules for a DepthwiseConv2D layer, with its own kernel sizes and
// no filter-size rule.
MappingStatus check_dwconv2d_constraints(const HardwareConstraints& constraints, const Layer& layer);

// The rules of a stride-2 transposed convolution: 8-bit inputs and weights,
// kernels of 3 or 4, 8-bit outputs with an activation and, for
// Conv2DTranspose, one filter over all input channels within one NP's weight
// memory.
MappingStatus check_conv2dtranspose_constraints(const HardwareConstraints& constraints, const Layer& layer);
MappingStatus check_dwconv2dtranspose_constraints(const HardwareConstraints& constraints, const Layer& layer);

}  // namespace v2
}  // namespace lumeq
