/*
 * Builds the first-generation input convolution. Its input size comes from its own parameters, so
 * the constructor does all the work. It checks the input sizes, padding value, kernels and
 * strides, computes the convolution geometry, checks pooling per axis, then computes the pooling
 * and the output shape. It then refuses unknown keys and declares the weights and activation
 * variables. build only checks the optional inbound layer and runs the common build step.
 */
#include "layers/input_convolutional.h"

#include <stdexcept>

#include "layers/layer_checks.h"

namespace lumeq {
InputConvolutional::InputConvolutional(std::unique_ptr<LayerParams> params, const std::string& name)
    : PooledConvolutionLayer(LayerType::InputConvolutional, std::move(params), name) {
  const int width = param("input_width");
  const int height = param("input_height");
  const int channels = param("input_channels");
  // input_size refuses 0 and negative values before they are cast to unsigned, where -1 would
  // become a huge dimension.
  const Shape input{layer_checks::input_size(width, "input_width"), layer_checks::input_size(height, "input_height"),
                    layer_checks::input_size(channels, "input_channels")};
  set_input_dimensions({input});

  const int padding_value = param("padding_value");
  // The unsigned cast lets one comparison refuse both ends: -1 becomes 4294967295, which is above
  // 255, just as 256 is.
  if (static_cast<uint32_t>(padding_value) > 255) {
    throw std::invalid_argument("padding_value must be an uint8 value. Receives padding_value=" +
                                std::to_string(padding_value) + ".");
  }
  const int kernel_width = param("kernel_width");
  const int kernel_height = param("kernel_height");
  layer_checks::odd_kernel(kernel_width, "kernel_width");
  layer_checks::odd_kernel(kernel_height, "kernel_height");
  // Strides below 1 are refused before the geometry divides by them.
  layer_checks::positive_stride(param("stride_x"), "stride_x");
  layer_checks::positive_stride(param("stride_y"), "stride_y");
  // The strides are already known to be at least 1 here, so the geometry's division by them is
  // safe to reach.
  compute_conv(input);

  const int pooling_stride_x = param("pooling_stride_x");
  const int pooling_stride_y = param("pooling_stride_y");
  const int pool_type = param("pool_type");
  // Each axis is checked on its own, so a Max layer needs a positive window on both width and
  // height.
  layer_checks::v1_pooling_axis(pool_type, param("pooling_width"), pooling_stride_x);
  layer_checks::v1_pooling_axis(pool_type, param("pooling_height"), pooling_stride_y);

  const int filters = param("filters");
  if (filters < 0) {  // 0 is refused by the output shape
    throw std::invalid_argument("The filters parameter must be strictly positive.");
  }
  compute_pool(static_cast<unsigned>(filters));
  set_output(static_cast<unsigned>(filters));

  params_impl().validate_keys({"input_width", "input_height", "input_channels", "kernel_width", "kernel_height",
                               "padding", "filters", "stride_x", "stride_y", "weights_bits", "pooling_width",
                               "pooling_height", "pool_type", "pooling_stride_x", "pooling_stride_y", "activation",
                               "act_bits", "padding_value"});

  // Only the low 8 bits select the type: 257 becomes 1 and gives a bit tensor, while any width
  // other than 1, 2 or 4 gives int8.
  const TensorType type = layer_checks::v1_weights_type(param("weights_bits") & 0xFF);
  // Weights are ordered filters, input channels, kernel height, kernel width.
  const Shape weights{static_cast<uint32_t>(filters), input[2], static_cast<uint32_t>(param("kernel_height")),
                      static_cast<uint32_t>(param("kernel_width"))};
  weights_ = add_variable("weights", type, weights, Dense::Layout::ColMajor);
  add_activation_variables(static_cast<unsigned>(param("filters")));
}

void InputConvolutional::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  // An absent inbound passes; a present one must be unsigned and output exactly this layer's input
  // bit width.
  layer_checks::preceding_unsigned_8_bits(*this, inbounds, "InputConvolutional");
  LayerImpl::build(inbounds);
}

}  // namespace lumeq
