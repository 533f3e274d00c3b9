#pragma once

#include "layers/calculated_params.h"
#include "model/layer_params.h"
#include "model/shape.h"

namespace lumeq {
namespace convolutions {

// Geometry of a transposed convolution: the output is the input times the
// stride, max(kernel - stride, 0) padding split half before, the rest after.
// The covered input extent is the whole input.
ConvolutionalCalculatedParams get_conv_transpose_calculated_params(int kernel_size, int stride, const Shape& input);

// Checks the parameters of a Convolutional or SeparableConvolutional layer;
// throws on the first fault.
void setup_convolutional_params(LayerParams* params);

}  // namespace convolutions
}  // namespace lumeq
