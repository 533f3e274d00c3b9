/*
 * Builds the transposed convolutions on a shared base. The constructor inserts default bits and
 * checks parameters. Each build first runs build_geometry, which checks for a single inbound, runs
 * the common build step and stores the stride-2 transposed geometry in conv_. Each subclass then
 * reads that geometry to set its output shape, MAC count and variables.
 */
#include "layers/conv2d_transpose.h"

#include "layers/convolutions.h"
#include "layers/layer_checks.h"

namespace lumeq {
namespace {

constexpr int kStride = 2;

}  // namespace

TransposeConvolutionLayer::TransposeConvolutionLayer(LayerType type, std::unique_ptr<LayerParams> params,
                                                     const std::string& name)
    : CatalogueLayer(type, std::move(params), name) {
  layer_checks::insert_default_bits(params_impl());
  // Only the full transpose has a filters parameter; the depthwise one keeps the input channel
  // count.
  if (type == LayerType::Conv2DTranspose) {
    layer_checks::positive(*this->params(), "filters", "The filters parameter must be strictly positive");
  }
  layer_checks::output_buffer_bits(*this->params());
}

Shape TransposeConvolutionLayer::build_geometry(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  check_inbound_count(inbounds, 1);
  LayerImpl::build(inbounds);
  const Shape input = input_shape(3);
  // Each build replaces any earlier geometry. Example: an 8 by 8 input with kernel 3 gives a 16 by
  // 16 output, padded 0 before and 1 after. Kernel 4 gives pads of 1 and 1.
  conv_ = std::make_unique<ConvolutionalCalculatedParams>(
      convolutions::get_conv_transpose_calculated_params(param("kernel_size"), kStride, input));
  return input;
}

Conv2DTranspose::Conv2DTranspose(std::unique_ptr<LayerParams> params, const std::string& name)
    : TransposeConvolutionLayer(LayerType::Conv2DTranspose, std::move(params), name) {
  params_impl().validate_keys(
      {"activation", "buffer_bits", "filters", "kernel_size", "output_bits", "post_op_buffer_bits", "weights_bits"});
}

void Conv2DTranspose::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  // build_geometry must run first, because conv() dereferences conv_ without the not-built check.
  const Shape input = build_geometry(inbounds);
  const uint32_t channels = input[2];
  const auto filters = static_cast<uint32_t>(param("filters"));
  const auto kernel = static_cast<uint32_t>(param("kernel_size"));
  set_output_dimensions(Shape{conv().output_width, conv().output_height, filters});
  const Shape weights{kernel, kernel, channels, filters};
  set_macs(uint64_t{channels} * filters * kernel * kernel * conv().output_width * conv().output_height);
  add_variable("weights", TensorType::int8, weights);
  add_bias_variables(filters, "bias");
  add_shift_var(channels, "input_shift");
  add_activation_variables(filters);
  add_scale_out_variables(filters, "output");
}

DepthwiseConv2DTranspose::DepthwiseConv2DTranspose(std::unique_ptr<LayerParams> params, const std::string& name)
    : TransposeConvolutionLayer(LayerType::DepthwiseConv2DTranspose, std::move(params), name) {
  params_impl().validate_keys(
      {"activation", "buffer_bits", "kernel_size", "output_bits", "post_op_buffer_bits", "weights_bits"});
}

void DepthwiseConv2DTranspose::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  const Shape input = build_geometry(inbounds);
  const uint32_t channels = input[2];
  const Shape output{conv().output_width, conv().output_height, channels};
  set_output_dimensions(output);
  const auto kernel = static_cast<uint32_t>(param("kernel_size"));
  add_variable("weights", TensorType::int8, Shape{kernel, kernel, channels, 1});
  // There is no filters factor, since each output value uses one channel's kernel. Example: a 16
  // by 16 output with 8 channels and kernel 3 gives 16 * 16 * 8 * 9 = 18,432 MACs.
  set_macs(uint64_t{output[0]} * output[1] * channels * kernel * kernel);
  add_shift_var(channels, "input_shift");
  add_bias_variables(channels, "bias");
  add_activation_variables(channels);
  add_scale_out_variables(channels, "output");
}

}  // namespace lumeq
