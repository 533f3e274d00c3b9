/*
 * Builds a depthwise convolution with one kernel per channel and optional pooling. The constructor
 * inserts default bit widths, checks the kernel and pooling rules and any bit widths present, then
 * refuses unknown keys. build takes one inbound and computes the convolution geometry, then the
 * pooling geometry, then the output shape. It then declares the variables and the MAC count.
 */
#include "layers/depthwise_conv2d.h"

#include <stdexcept>

#include "layers/layer_checks.h"

namespace lumeq {

DepthwiseConv2D::DepthwiseConv2D(std::unique_ptr<LayerParams> params, const std::string& name)
    : PooledConvolutionLayer(LayerType::DepthwiseConv2D, std::move(params), name) {
  layer_checks::insert_default_bits(params_impl());
  const int kernel_size = param("kernel_size");
  const int kernel_stride = param("kernel_stride");
  // false allows stride 2 only with kernel size 3, not 1.
  layer_checks::v2_kernel(kernel_size, kernel_stride, false);
  layer_checks::v2_pooling(*this->params());
  // The bit widths of the sibling classes, when present (absent ones are
  // reported by the key check).
  for (const char* key : {"output_bits", "buffer_bits", "post_op_buffer_bits"}) {
    if (this->params()->has(key)) {
      layer_checks::bits_in_range(*this->params(), key);
    }
  }
  params_impl().validate_keys({"activation", "buffer_bits", "kernel_size", "kernel_stride", "output_bits", "padding",
                               "pool_size", "pool_stride", "pool_type", "post_op_buffer_bits", "weights_bits"});
}

void DepthwiseConv2D::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  check_inbound_count(inbounds, 1);
  LayerImpl::build(inbounds);
  const Shape input = input_shape(3);
  const uint32_t channels = input[2];
  const ConvolutionalCalculatedParams& conv = compute_conv(input);
  // Must follow compute_conv, since the pooling record is computed over the convolution's output
  // size.
  compute_pool(channels);
  set_output(channels);
  const auto kernel = static_cast<uint32_t>(param("kernel_size"));
  add_variable("weights", layer_checks::v2_weights_type(param("weights_bits")), Shape{kernel, kernel, channels, 1});
  // With a 16x16 output, 32 channels and kernel 3 this is 16*16*32*9 = 73,728; average pooling
  // adds one per channel, giving 73,760.
  uint64_t macs = uint64_t{conv.output_width} * conv.output_height * channels * kernel * kernel;
  if (has_pooling(PoolType::Average)) {
    macs += channels;
  }
  set_macs(macs);
  add_shift_var(channels, "input_shift");
  add_bias_variables(channels, "bias");
  add_activation_variables(channels);
  add_scale_out_variables(channels, "output");
}

}  // namespace lumeq
