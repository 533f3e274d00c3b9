// Operation set-ups of the first-generation layers: their convolutions and
// dot product, followed by the first-generation pooling where the layer has
// one. They have no input shift, bias or saturation step of their own.
#pragma once

#include <vector>

#include "engine/sw_node.h"
#include "layers/convolutional.h"
#include "layers/input_convolutional.h"

namespace lumeq {
namespace sw {

// Input convolution of uint8 images with the filters linearized now, a
// padding of "padding_value" on every channel, then the pooling.
void set_input_convolutional_operations(const InputConvolutional& layer, std::vector<Operation>* ops);

// Dot product of the input with "weights" over "units" neurons, saturated to
// 20 bits.
void set_fully_connected_operations(std::vector<Operation>* ops);

// conv2d_v1 with "weights" and the layer's strides, then the pooling.
void set_convolutional_operations(const Convolutional& layer, std::vector<Operation>* ops);

// depthwise_conv2d with "weights", pointwise_conv2d with "weights_pw", then
// the pooling.
void set_separable_convolutional_operations(const SeparableConvolutional& layer, std::vector<Operation>* ops);

}  // namespace sw
}  // namespace lumeq
