/*
 * Holds shared helpers for convolution layers: the geometry of a stride-scaled transposed
 * convolution, and the parameter checks of the first-generation Convolutional and
 * SeparableConvolutional layers. The checks run in a fixed order and throw on the first failure.
 * Key validation comes last, so a bad value is reported before an unknown key.
 */
#include "layers/convolutions.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "layers/layer_checks.h"

namespace lumeq {
namespace convolutions {
ConvolutionalCalculatedParams get_conv_transpose_calculated_params(int kernel_size, int stride, const Shape& input) {
  ConvolutionalCalculatedParams result;
  result.input_width = input[0];
  result.input_height = input[1];
  result.output_width = input[0] * static_cast<uint32_t>(stride);
  result.output_height = input[1] * static_cast<uint32_t>(stride);
  // The difference is taken in 64 bits so it cannot overflow int. A kernel at or below the stride
  // gives no padding, and an odd total puts the extra pad after: kernel 5 with stride 2 gives 1
  // before and 2 after.
  const int64_t total = std::max<int64_t>(int64_t{kernel_size} - stride, 0);
  const auto before = static_cast<int32_t>(total / 2);
  const auto after = static_cast<int32_t>(total - before);
  result.pad_top = result.pad_left = before;
  result.pad_bottom = result.pad_right = after;
  return result;
}

void setup_convolutional_params(LayerParams* params) {
  // A null pointer and a wrong layer type raise runtime_error, while bad values below raise
  // invalid_argument.
  if (!params) {
    throw std::runtime_error("Invalid params.");
  }
  const LayerType type = params->layer_type();
  if (type != LayerType::Convolutional && type != LayerType::SeparableConvolutional) {
    throw std::runtime_error("Params must be of type Convolutional or SeparableConvolutional.");
  }
  // Negative counts would turn into huge shapes.
  layer_checks::positive(*params, "filters", "Parameter num_neurons cannot be 0.");
  const int act_bits = params->get("act_bits");
  if (act_bits != 1 && act_bits != 2 && act_bits != 4) {
    throw std::invalid_argument("act_bits must be 1, 2 or 4. Receives act_bits=" + std::to_string(act_bits) + ".");
  }
  const int weights_bits = params->get("weights_bits");
  if (weights_bits != 1 && weights_bits != 2 && weights_bits != 4 && weights_bits != 8) {
    throw std::invalid_argument("The weight bitwidth must be 1, 2, 4 or 8. Receives weights_bits=" +
                                std::to_string(weights_bits) + ".");
  }
  const int kernel_width = params->get("kernel_width");
  const int kernel_height = params->get("kernel_height");
  layer_checks::odd_kernel(kernel_width, "kernel_width");
  layer_checks::odd_kernel(kernel_height, "kernel_height");

  const int pooling_width = params->get("pooling_width");
  const int pooling_height = params->get("pooling_height");
  const int pooling_stride_x = params->get("pooling_stride_x");
  const int pooling_stride_y = params->get("pooling_stride_y");
  const int pool_type = params->get("pool_type");
  layer_checks::v1_pooling_axis(pool_type, pooling_width, pooling_stride_x);
  layer_checks::v1_pooling_axis(pool_type, pooling_height, pooling_stride_y);

  const int stride_x = params->get("stride_x");
  const int stride_y = params->get("stride_y");
  layer_checks::positive_stride(stride_x, "stride_x");
  layer_checks::positive_stride(stride_y, "stride_y");
  // Each stride must not exceed its kernel extent, e.g. kernel_width 3 with stride_x 4 is refused.
  if (kernel_width < stride_x || kernel_height < stride_y) {
    throw std::invalid_argument("Strides > kernel size are not supported");
  }
  // The reference dynamic_cast throws std::bad_cast if params is not a LayerParamsImpl.
  dynamic_cast<const LayerParamsImpl&>(*params).validate_keys(
      {"kernel_width", "kernel_height", "padding", "filters", "stride_x", "stride_y", "weights_bits",
       "pooling_width", "pooling_height", "pool_type", "pooling_stride_x", "pooling_stride_y", "activation",
       "act_bits"});
}

}  // namespace convolutions
}  // namespace lumeq
