/*
 * Builds the second-generation standard and input convolutions. Conv2D checks its parameters in
 * the constructor, then in build derives geometry, output shape, MAC count and variables from the
 * single inbound's shape. InputConv2D takes its input shape from its own parameters, so its
 * constructor computes all of that and its build only checks the preceding layer and runs the
 * common step. Both compute the convolution geometry before the pooling one, and set the output
 * from the filter count afterwards.
 */
#include "layers/conv2d.h"

#include <stdexcept>

#include "layers/layer_checks.h"

namespace lumeq {
namespace {

constexpr const char* kFiltersMessage = "The filters parameter must be strictly positive.";

// Promoting the first factor to 64 bits keeps the whole product clear of 32-bit overflow. Example:
// a 32 by 32 output with 16 channels, 32 filters and kernel 3 gives 32 * 32 * 16 * 32 * 9 =
// 4,718,592.
uint64_t conv_macs(const ConvolutionalCalculatedParams& conv, uint64_t channels, uint64_t filters, uint64_t kernel) {
  return uint64_t{conv.output_width} * conv.output_height * channels * filters * kernel * kernel;
}

}  // namespace

Conv2D::Conv2D(std::unique_ptr<LayerParams> params, const std::string& name)
    : PooledConvolutionLayer(LayerType::Conv2D, std::move(params), name) {
  // Default bit parameters are inserted before the checks and the key validation below read the
  // parameters.
  layer_checks::insert_default_bits(params_impl());
  layer_checks::positive(*this->params(), "filters", kFiltersMessage);
  const int kernel_size = param("kernel_size");
  const int kernel_stride = param("kernel_stride");
  layer_checks::v2_kernel(kernel_size, kernel_stride, true);
  layer_checks::v2_pooling(*this->params());
  layer_checks::output_buffer_bits(*this->params());
  params_impl().validate_keys({"activation", "buffer_bits", "filters", "kernel_size", "kernel_stride", "output_bits",
                               "padding", "pool_size", "pool_stride", "pool_type", "post_op_buffer_bits",
                               "weights_bits"});
}

void Conv2D::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  // The inbound count is checked against 1 first. The common LayerImpl build must then run before
  // input_shape can give the rank-3 input.
  check_inbound_count(inbounds, 1);
  LayerImpl::build(inbounds);
  const Shape input = input_shape(3);
  const uint32_t channels = input[2];
  const ConvolutionalCalculatedParams& conv = compute_conv(input);
  const auto filters = static_cast<unsigned>(param("filters"));
  // The pooling geometry follows the convolution geometry and uses the filter count as its channel
  // count.
  compute_pool(filters);
  set_output(filters);
  const auto kernel = static_cast<uint32_t>(param("kernel_size"));
  const Shape weights{kernel, kernel, channels, filters};
  uint64_t macs = conv_macs(conv, channels, filters, kernel);
  // Average pooling adds one operation per filter, e.g. 32 more for 32 filters.
  if (has_pooling(PoolType::Average)) {
    macs += filters;
  }
  set_macs(macs);
  // The weights type follows weights_bits here, whereas InputConv2D always uses int8 weights.
  add_variable("weights", layer_checks::v2_weights_type(param("weights_bits")), weights);
  add_bias_variables(filters, "bias");
  add_shift_var(channels, "input_shift");
  add_activation_variables(filters);
  add_scale_out_variables(filters, "output");
}

InputConv2D::InputConv2D(std::unique_ptr<LayerParams> params, const std::string& name)
    : PooledConvolutionLayer(LayerType::InputConv2D, std::move(params), name) {
  layer_checks::insert_default_bits(params_impl());
  // The input extents come from input_x and input_y rather than from an inbound, which lets the
  // geometry be computed before build.
  const int x = param("input_x");
  const int y = param("input_y");
  const int channels = param("input_channels");
  const uint32_t width = layer_checks::input_size(x, "input_width");
  const uint32_t height = layer_checks::input_size(y, "input_height");
  // The zero case is tested first so it gets its own message before the 1-or-3 rule applies.
  if (channels == 0) {
    throw std::invalid_argument("Parameter input_channels cannot be 0.");
  }
  if (channels != 1 && channels != 3) {
    throw std::invalid_argument("InputConv2D input must have 1 or 3 channels.");
  }
  const Shape input{width, height, static_cast<uint32_t>(channels)};
  set_input_dimensions({input});

  const int kernel = param("kernel_size");
  if (kernel == 0) {
    throw std::invalid_argument("Parameter kernel_size cannot be 0.");
  }
  const auto filters = static_cast<unsigned>(layer_checks::positive(*this->params(), "filters", kFiltersMessage));
  // Strides below 1 are refused before the geometry divides by them.
  layer_checks::positive_stride(param("kernel_stride"), "kernel_stride");
  const ConvolutionalCalculatedParams& conv = compute_conv(input);

  const int pool_type = param("pool_type");
  // Only Max pooling has its 8-bit window and stride checked, and Average is refused. Any other
  // pool type goes to compute_pool unchecked.
  if (pool_type == static_cast<int>(PoolType::Max)) {
    // The pooling geometry holds the window in 8 bits.
    const auto size = static_cast<int8_t>(param("pool_size"));
    const auto stride = static_cast<int8_t>(param("pool_stride"));
    layer_checks::max_pooling(size, stride);
  } else if (pool_type == static_cast<int>(PoolType::Average)) {
    throw std::invalid_argument("InputConv2D can't perform a Global Average Pooling.");
  }
  compute_pool(filters);
  set_output(filters);
  layer_checks::output_buffer_bits(*this->params());
  params_impl().validate_keys({"activation", "buffer_bits", "filters", "input_channels", "input_x", "input_y",
                               "kernel_size", "kernel_stride", "output_bits", "padding", "pool_size", "pool_stride",
                               "pool_type", "post_op_buffer_bits", "weights_bits"});
  // The MAC count covers the convolution only; no Average term can arise here because Average
  // pooling is refused above.
  set_macs(conv_macs(conv, input[2], filters, static_cast<uint32_t>(kernel)));

  const auto k = static_cast<uint32_t>(kernel);
  add_variable("weights", TensorType::int8, Shape{k, k, input[2], filters});
  // Instead of an input_shift variable, this class adds one unsigned 8-bit padding value per input
  // channel.
  add_variable("padding_value", TensorType::uint8, Shape{input[2]});
  add_bias_variables(filters, "bias");
  add_activation_variables(filters);
  add_scale_out_variables(filters, "output");
}

void InputConv2D::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  // Build only checks that the preceding layer gives unsigned 8-bit output and runs the common
  // step; the shapes and variables already exist.
  layer_checks::preceding_unsigned_8_bits(*this, inbounds, "InputConv2D");
  LayerImpl::build(inbounds);
}

}  // namespace lumeq
