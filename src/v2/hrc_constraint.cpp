/*
 * Checks an InputConv2D layer's kernel, stride, pooling, input shape, activation, output width,
 * filters, weights and padding against fixed limits. Each broken rule adds its own layer error to
 * one MappingStatus, and checking continues after a failure. Rules tied to max pooling, LUT
 * activation or SameUpper padding are checked only when the layer uses that mode.
 */
#include "v2/hrc_constraint.h"

#include <algorithm>
#include <string>

#include "model/layer_enums.h"

namespace lumeq {
namespace v2 {
namespace {

// Limits: width and height at least 5, height at most 384, stride at most 6, and 1 to 512 filters.
constexpr uint32_t kMinInputSize = 5;
constexpr uint32_t kMaxInputHeight = 384;
constexpr int kMaxStride = 6;
constexpr unsigned kMaxFilters = 512;

// Reads the weights as signed bytes; an empty tensor counts as all zero and so fails the weights
// rule.
bool all_zero(const Dense& weights) {
  const int8_t* data = weights.data<int8_t>();
  return std::all_of(data, data + weights.size(), [](int8_t w) { return w == 0; });
}

}  // namespace

MappingStatus check_input_conv2d_constraints(const Layer& layer) {
  using std::to_string;
  const LayerParams& params = *layer.params();
  const int kernel = params.get("kernel_size");
  const int stride = params.get("kernel_stride");
  // A pool_type of no pooling kind runs unpooled, and is checked so.
  const PoolType pooling = pooling_kind(params.get("pool_type"));
  const int pool_size = params.get("pool_size");
  const int pool_stride = params.get("pool_stride");

  MappingStatus status = MappingStatus::success();
  auto rule = [&](bool holds, const std::string& message) {
    if (!holds) {
      status += MappingStatus::layer_error(layer, message);
    }
  };

  rule(kernel == 3 || kernel == 4 || kernel == 5 || kernel == 7,
       "Unsupported kernel size.\n The kernel size should be 3, 4, 5 or 7. " + to_string(kernel) + " given.");
  // The stride bound is the kernel size capped at 6: kernel 3 allows up to 3 and kernel 7 up to 6,
  // the bound itself included.
  const int max_stride = std::min(kernel, kMaxStride);
  rule(stride <= max_stride, "For a kernel size " + to_string(kernel) + ", the kernel stride must be smaller than " +
                                 to_string(max_stride) + ".");
  if (pooling == PoolType::Max) {
    rule(pool_stride == 2 && (pool_size == 2 || pool_size == 3),
         "Unsupported max-pooling size, max-pooling stride combinaison. The only supported combinaison of "
         "(Pool_size, Pool_stride) are :(2, 2) or (3, 2). Received (" +
             to_string(pool_size) + ", " + to_string(pool_stride) + ").");
  }

  const Shape input = layer.input_dimensions().front();
  const uint32_t width = input[0];
  // A one-dimensional input has height 1, which breaks the height rule.
  const uint32_t height = input.size() > 1 ? input[1] : 1;
  rule(width >= kMinInputSize, "Unsupported input size. Received: " + to_string(width) +
                                   " as first dimension.\n The first dimension should be >= " +
                                   to_string(kMinInputSize) + ".");
  rule(height >= kMinInputSize && height <= kMaxInputHeight,
       "Unsupported input size. Received: " + to_string(height) +
           " as second dimension.\n The second dimension should be between " + to_string(kMinInputSize) + " and " +
           to_string(kMaxInputHeight) + ".");

  const bool activation = layer.has_activation();
  const bool lut = layer.has_activation(ActivationType::LUT);
  const int output_bits = params.get("output_bits");
  rule(activation, "The first convolutional layer of a model can only be mapped if its activations are enabled.");
  // Without activation the rule above already fails, so the output width is checked only when
  // activation is enabled.
  if (activation) {
    rule(output_bits == 4 || output_bits == 8, "Output should be 4-bit or 8-bit. " + to_string(output_bits) + " given.");
  }
  if (lut) {
    rule(output_bits != 4, "4-bit activation is not supported with LUT.");
    rule(pooling == PoolType::NoPooling, "Max pooling is not supported with activation LUT.");
  }

  const int filters = params.get("filters");
  // The unsigned subtraction wraps 0 and negative counts to huge values, so only 1 to 512 pass:
  // 512 - 1 = 511 < 512.
  rule(static_cast<unsigned>(filters) - 1 < kMaxFilters, "The filters number should be set between 1 and " +
                                                              to_string(kMaxFilters) + ". " + to_string(filters) +
                                                              " given.");
  rule(!all_zero(*layer.variables().get("weights")), "All weights cannot be zeroes.");
  rule(params.get("weights_bits") == 8, "Only 8-bit weigths are supported.");

  // The padding parameter is an int compared with the enum's value.
  if (params.get("padding") == static_cast<int>(Padding::SameUpper)) {
    rule(kernel == 3 || kernel == 5 || kernel == 7, "With SameUpper padding only kernels 3, 5, 7 are supported.");
    rule(stride == 2, "With SameUpper padding only stride 2 is supported.");
    if (activation) {
      // This rule reads the layer's output width, while the earlier width rule reads the
      // "output_bits" parameter.
      rule(layer.output_bits() == 8, "With SameUpper padding only 8-bit activations are supported.");
    }
  }
  return status;
}

}  // namespace v2
}  // namespace lumeq
