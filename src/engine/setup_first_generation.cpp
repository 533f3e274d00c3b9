/*
 * Builds the operation lists of the first-generation layers. Each set-up pushes one lambda that
 * runs the layer's convolution or dot product, and the convolutional kinds then get a
 * first-generation pooling operation after it. Values computed at set-up are captured by value:
 * the calculated convolution parameters and, for the input convolution, the linearized filters,
 * padding tensor and kernel size. Weights and strides are otherwise read from the layer on each
 * call. Every convolution lambda captures its own shared PackedWeights holder, which it passes to
 * the kernel on each call, so copies of one operation share that holder.
 */
#include "engine/setup_first_generation.h"

#include <cstring>

#include "engine/op_inputs.h"
#include "engine/ops/conv2d.h"
#include "engine/ops/fully_connected.h"
#include "engine/ops/input_conv2d.h"
#include "engine/pooling_ops.h"

namespace lumeq {
namespace sw {
namespace {

// Potentials of the first-generation dense layer saturate to this width.
constexpr int kDotProductBits = 20;

struct Strides {
  int x;
  int y;
};

// Taken as the layer holds them: the kernels refuse strides below 1.
Strides strides_of(const LayerParams& params) { return {params.get("stride_x"), params.get("stride_y")}; }

}  // namespace

// The filters are linearized once here and captured, so every call uses this result rather than
// reading "weights" again.
void set_input_convolutional_operations(const InputConvolutional& layer, std::vector<Operation>* ops) {
  const std::shared_ptr<const Dense> filters = ops::linearize_filters(*layer.variables().get("weights"));
  const ConvolutionalCalculatedParams conv = layer.conv_calculated_params();
  const LayerParams& params = *layer.params();
  const int padding_value = params.get("padding_value");
  const auto kernel_width = static_cast<uint32_t>(params.get("kernel_width"));
  const auto kernel_height = static_cast<uint32_t>(params.get("kernel_height"));
  const auto channels = static_cast<uint32_t>(params.get("input_channels"));
  // One byte per input channel, each set to the low 8 bits of "padding_value": for example, 256
  // gives 0 and -1 gives 255.
  std::shared_ptr<Dense> padding = Dense::shared(TensorType::uint8, Shape{channels}, Dense::Layout::RowMajor);
  std::memset(padding->data<uint8_t>(), padding_value & 0xFF, channels);
  // Moved into a const pointer so the lambda captures a read-only tensor without another reference
  // count.
  const std::shared_ptr<const Dense> padding_tensor = std::move(padding);
  const auto packs = std::make_shared<ops::PackedWeights>();
  ops->push_back([filters, conv, padding_tensor, kernel_width, kernel_height, packs](
                     const std::vector<std::shared_ptr<const Dense>>& inputs,
                     const Layer& layer) -> std::shared_ptr<const Dense> {
    // Strides are read at each call, unlike the padding and kernel size, which are fixed at
    // set-up.
    const Strides s = strides_of(*layer.params());
    // This kernel takes all four paddings (top, bottom, left, right), while conv2d_v1 and
    // depthwise_conv2d below take only left and top.
    return ops::input_conv2d(*input_slot(inputs, 0, layer), *padding_tensor, s.x, s.y, conv.pad_top,
                             conv.pad_bottom, conv.pad_left, conv.pad_right, conv.output_width, conv.output_height,
                             kernel_width, kernel_height, *filters, packs.get());
  });
  // Pushed after the convolution, so the pooling comes second in the list, using the pooling
  // parameters computed now.
  set_pooling_op_v1(layer, ops, layer.pool_calculated_params());
}

void set_fully_connected_operations(std::vector<Operation>* ops) {
  ops->push_back([](const std::vector<std::shared_ptr<const Dense>>& inputs,
                    const Layer& layer) -> std::shared_ptr<const Dense> {
    // Both "weights" and "units" are looked up on every call; no packed form is kept for the dot
    // product.
    const std::shared_ptr<const Dense> weights = layer.variables().get("weights");
    const auto units = static_cast<uint32_t>(layer.params()->get("units"));
    return ops::dot_product(*input_slot(inputs, 0, layer), units, *weights, kDotProductBits);
  });
}

void set_convolutional_operations(const Convolutional& layer, std::vector<Operation>* ops) {
  const ConvolutionalCalculatedParams conv = layer.conv_calculated_params();
  const auto packs = std::make_shared<ops::PackedWeights>();
  ops->push_back([conv, packs](const std::vector<std::shared_ptr<const Dense>>& inputs,
                               const Layer& layer) -> std::shared_ptr<const Dense> {
    // The weights are fetched per call, but the packs holder persists across calls and copies of
    // the operation.
    const std::shared_ptr<const Dense> weights = layer.variables().get("weights");
    const Strides s = strides_of(*layer.params());
    return ops::conv2d_v1(*input_slot(inputs, 0, layer), s.x, s.y, conv.pad_left, conv.pad_top, conv.output_width,
                          conv.output_height, *weights, packs.get());
  });
  set_pooling_op_v1(layer, ops, layer.pool_calculated_params());
}

void set_separable_convolutional_operations(const SeparableConvolutional& layer, std::vector<Operation>* ops) {
  const ConvolutionalCalculatedParams conv = layer.conv_calculated_params();
  const auto depthwise_packs = std::make_shared<ops::PackedWeights>();
  // Separate holders, because the two kernels receive different weight tensors ("weights" and
  // "weights_pw").
  const auto pointwise_packs = std::make_shared<ops::PackedWeights>();
  ops->push_back([conv, depthwise_packs, pointwise_packs](const std::vector<std::shared_ptr<const Dense>>& inputs,
                                                          const Layer& layer) -> std::shared_ptr<const Dense> {
    const std::shared_ptr<const Dense> weights = layer.variables().get("weights");
    const Strides s = strides_of(*layer.params());
    // Not saturated between the two steps.
    const std::shared_ptr<const Dense> depthwise =
        ops::depthwise_conv2d(*input_slot(inputs, 0, layer), s.x, s.y, conv.pad_left, conv.pad_top,
                              conv.output_width, conv.output_height, *weights, depthwise_packs.get());
    // The pointwise step reads the depthwise result directly, so the two steps run in one
    // operation with no list entry between them.
    return ops::pointwise_conv2d(*depthwise, *layer.variables().get("weights_pw"), pointwise_packs.get());
  });
  set_pooling_op_v1(layer, ops, layer.pool_calculated_params());
}

}  // namespace sw
}  // namespace lumeq
