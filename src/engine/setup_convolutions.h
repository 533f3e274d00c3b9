// Operation set-ups of the second-generation convolution layers, up to their
// activation (which the layer graph appends).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "engine/kernel_call.h"
#include "engine/ops/conv2d.h"
#include "engine/sw_node.h"
#include "layers/conv2d.h"
#include "layers/conv2d_transpose.h"
#include "layers/depthwise_conv2d.h"

namespace lumeq {
namespace sw {

// Input shift, conv2d_v2 saturated to "buffer_bits", bias addition, and max
// pooling when "pool_type" is Max.
void set_conv2d_operations(const Conv2D& layer, std::vector<Operation>* ops);

// Input convolution with the filters linearized and the "padding_value"
// tensor taken now, bias addition, saturation to "buffer_bits" (taken now),
// and max pooling when "pool_type" is Max.
void set_input_conv2d_operations(const InputConv2D& layer, std::vector<Operation>* ops);

// Input shift, depthwise convolution saturated to "buffer_bits", bias
// addition, and max pooling when "pool_type" is Max.
void set_depthwise_conv2d_operations(const DepthwiseConv2D& layer, std::vector<Operation>* ops);

// Input shift, transposed convolution of stride 2 saturated to
// "buffer_bits", bias addition; never pooled.
void set_conv2d_transpose_operations(const Conv2DTranspose& layer, std::vector<Operation>* ops);
void set_depthwise_conv2d_transpose_operations(const DepthwiseConv2DTranspose& layer, std::vector<Operation>* ops);

// The main kernel of a Conv2D or DepthwiseConv2D layer (its node saturates
// the accumulators to "buffer_bits"), or of a transposed layer (stride 2,
// its node saturating likewise; the post-processing runs on the whole
// result, which pooling never takes). Empty for layers of other types.
KernelCall conv2d_kernel(const Layer& layer);
KernelCall depthwise_conv2d_kernel(const Layer& layer);
KernelCall conv2d_transpose_kernel(const Layer& layer);
KernelCall depthwise_conv2d_transpose_kernel(const Layer& layer);

// Saturates every element of the int32 `tensor` to `bits` in place (32
// leaves it unchanged); a tensor of another type fails the type check.
void saturate_in_place(Dense* tensor, int bits);

}  // namespace sw
}  // namespace lumeq
