// Whether an InputConvolutional layer fits the first-generation input
// convolution block (HRC).
#pragma once

#include "mapping/mapping_status.h"
#include "model/layer.h"

namespace lumeq {
namespace v1 {

// Checks the kernel, activation bits, input channels, strides, filters,
// input size, pooling, activation and weights of an InputConvolutional
// layer, and, when all of those hold, its activation steps. Every broken
// rule is reported, in one status, in that order. Throws only for a missing
// parameter, an unbuilt layer or variables of the wrong element type.
MappingStatus check_input_convolutional_constraints(const Layer& layer);

}  // namespace v1
}  // namespace lumeq
