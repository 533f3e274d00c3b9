/*
 * Assembles the operation chains of the convolution layers. Each chain has the kernel, bias
 * addition and an optional max pooling; all except the input convolution start with an input
 * shift. Each KernelCall is a closure built once from the layer. It captures the geometry computed
 * at setup, rereads weights and widths through references on every call, and is empty when the
 * layer is not of the expected type. A call takes an optional post-processing: without one, the
 * int32 result is saturated to the buffer width; with one, the transposed kernels return null when
 * they cannot fuse it.
 */
#include "engine/setup_convolutions.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/op_inputs.h"
#include "engine/ops/byte_inputs.h"
#include "engine/ops/conv2d.h"
#include "engine/ops/conv2d_transpose.h"
#include "engine/ops/convert.h"
#include "engine/ops/input_conv2d.h"
#include "engine/pooling_ops.h"
#include "engine/shared_ops.h"

namespace lumeq {
namespace sw {
namespace {

using Inputs = std::vector<std::shared_ptr<const Dense>>;

// The only stride the transposed layers compute their geometry for.
constexpr int kTransposeStride = 2;

void set_max_pooling_if_any(const PooledConvolutionLayer& layer, std::vector<Operation>* ops) {
  // pool_type is compared as an integer with PoolType::Max; any other value leaves the chain
  // without pooling.
  if (layer.params()->get("pool_type") != static_cast<int>(PoolType::Max)) {
    return;
  }
  const PoolingCalculatedParams& pool = layer.pool_calculated_params();
  // Pooling saturates to post_op_buffer_bits, the same parameter the bias addition step is given.
  set_max_pooling_op(ops, pool, layer.params()->get("post_op_buffer_bits"));
}

using TransposeKernel = std::shared_ptr<Dense> (*)(const Dense&, const Dense&, int, int, int, uint32_t, uint32_t);

// The transposed kernel's result saturated, or post-processed in one pass:
// the saturation is the plan's own first clamp.
template <class TransposeLayer>
KernelCall transpose_kernel(const Layer& of, TransposeKernel kernel) {
  const auto* layer = dynamic_cast<const TransposeLayer*>(&of);
  if (layer == nullptr) {
    return {};
  }
  // The geometry is copied into the closure once; the weights and buffer_bits are reread from the
  // layer on every call.
  const ConvolutionalCalculatedParams conv = layer->conv_calculated_params();
  return [conv, kernel, weights = VariableRef("weights"), bits_ref = ParamRef("buffer_bits")](const Dense& input, const Layer& layer,
                                                         const ops::PostProcess* post) -> std::shared_ptr<const Dense> {
    const int bits = bits_ref.in(*layer.params());
    // The stride is fixed at 2 whatever the layer's kernel_stride holds.
    std::shared_ptr<Dense> out = kernel(input, weights.in(layer.variables()), kTransposeStride, conv.pad_left, conv.pad_top,
                                        conv.output_width, conv.output_height);
    if (post == nullptr) {
      // Without post-processing, the int32 result is clamped to buffer_bits in place.
      saturate_in_place(out.get(), bits);
      return out;
    }
    // Fusion needs no pooling, an int32 result and a channel count that matches the plan;
    // otherwise null is returned instead of a result.
    if (post->pool != nullptr || out->type() != TensorType::int32 || out->dimensions().back() != post->channels) {
      return nullptr;
    }
    return ops::post_processed(*out, *post->plan, post->type);
  };
}

// The kernel's node: its first input, no post-processing.
void push_kernel(KernelCall kernel, std::vector<Operation>* ops) {
  // A null post tells the kernel call to saturate its own result.
  ops->push_back([kernel = std::move(kernel)](const Inputs& inputs, const Layer& layer) {
    return kernel(*input_slot(inputs, 0, layer), layer, nullptr);
  });
}

}  // namespace

void saturate_in_place(Dense* tensor, int bits) {
  int32_t* values = tensor->data<int32_t>();
  // Only widths 1 to 32 are accepted. A width of 32 is a no-op, because every int32 already fits.
  if (bits < 1 || bits > 32) {
    throw std::invalid_argument("Cannot saturate to " + std::to_string(bits) + " bits: the width must be 1 to 32.");
  }
  if (bits == 32) {
    return;
  }
  // For bits 8, hi is 2^7 - 1 = 127 and lo is -128, and each value is clamped into [lo, hi].
  const int32_t hi = static_cast<int32_t>((int64_t{1} << (bits - 1)) - 1);
  const int32_t lo = -hi - 1;
  const uint64_t count = tensor->size();
  for (uint64_t i = 0; i < count; ++i) {
    values[i] = std::min(std::max(values[i], lo), hi);
  }
}

namespace {

// The kernel call of a convolution layer of type L: `run` gets the input,
// the layer's geometry, its stride and buffer width, its weights, the
// packed form kept with the call and the post-processing.
template <class L, class Run>
KernelCall convolution_kernel(const Layer& of, Run run) {
  const auto* layer = dynamic_cast<const L*>(&of);
  if (layer == nullptr) {
    return {};
  }
  const ConvolutionalCalculatedParams conv = layer->conv_calculated_params();
  // One PackedWeights per built call, shared through the pointer by every copy of the closure, so
  // whatever is packed persists across calls.
  const auto packs = std::make_shared<ops::PackedWeights>();
  return [conv, packs, run, weights = VariableRef("weights"), bits_ref = ParamRef("buffer_bits"),
          stride_ref = ParamRef("kernel_stride")](const Dense& input, const Layer& layer,
                                                  const ops::PostProcess* post) -> std::shared_ptr<const Dense> {
    const LayerParams& params = *layer.params();
    // kernel_stride is read per call, and the runs below use it for both axes.
    return run(input, conv, stride_ref.in(params), bits_ref.in(params), weights.in(layer.variables()), packs.get(),
               post);
  };
}

}  // namespace

KernelCall conv2d_kernel(const Layer& of) {
  return convolution_kernel<Conv2D>(
      of, [](const Dense& input, const ConvolutionalCalculatedParams& conv, int stride, int bits, const Dense& weights,
             ops::PackedWeights* packs, const ops::PostProcess* post) {
        // Here bits goes into the kernel call itself; the depthwise run saturates afterwards
        // instead.
        return ops::byte_inputs::conv2d_v2(input, stride, stride, conv.pad_left, conv.pad_top, conv.output_width,
                                           conv.output_height, weights, bits, packs, post);
      });
}

KernelCall depthwise_conv2d_kernel(const Layer& of) {
  return convolution_kernel<DepthwiseConv2D>(
      of, [](const Dense& input, const ConvolutionalCalculatedParams& conv, int stride, int bits, const Dense& weights,
             ops::PackedWeights* packs, const ops::PostProcess* post) {
        std::shared_ptr<Dense> out = ops::depthwise_conv2d(input, stride, stride, conv.pad_left, conv.pad_top,
                                                           conv.output_width, conv.output_height, weights, packs, post);
        // Saturation applies only when no post-processing was requested and the kernel returned a
        // result; a null result passes through unchanged.
        if (out && post == nullptr) {
          saturate_in_place(out.get(), bits);
        }
        return out;
      });
}

KernelCall conv2d_transpose_kernel(const Layer& layer) {
  return transpose_kernel<Conv2DTranspose>(layer, ops::conv2d_transpose);
}

KernelCall depthwise_conv2d_transpose_kernel(const Layer& layer) {
  return transpose_kernel<DepthwiseConv2DTranspose>(layer, ops::depthwise_conv2d_transpose);
}

void set_conv2d_operations(const Conv2D& layer, std::vector<Operation>* ops) {
  set_input_shift_op(ops, "input_shift", ShiftedInput::int32_or_u8);  // the kernel reads bytes too
  // Steps are appended in chain order: shift, kernel, bias addition, then the optional pooling.
  push_kernel(conv2d_kernel(layer), ops);
  set_bias_addition_op(ops, "post_op_buffer_bits");
  set_max_pooling_if_any(layer, ops);
}

void set_depthwise_conv2d_operations(const DepthwiseConv2D& layer, std::vector<Operation>* ops) {
  set_input_shift_op(ops, "input_shift", ShiftedInput::int32_or_u8);  // the kernel reads bytes too
  push_kernel(depthwise_conv2d_kernel(layer), ops);
  set_bias_addition_op(ops, "post_op_buffer_bits");
  set_max_pooling_if_any(layer, ops);
}

void set_input_conv2d_operations(const InputConv2D& layer, std::vector<Operation>* ops) {
  // The filters are linearized once at setup, and buffer_bits is also read now, while the closure
  // rereads kernel_size and kernel_stride on every call.
  const std::shared_ptr<const Dense> filters = ops::linearize_filters(*layer.variables().get("weights"));
  const ConvolutionalCalculatedParams conv = layer.conv_calculated_params();
  const std::shared_ptr<const Dense> padding = layer.variables().get("padding_value");
  const int buffer_bits = layer.params()->get("buffer_bits");
  const auto packs = std::make_shared<ops::PackedWeights>();
  ops->push_back([filters, conv, padding, packs, kernel_ref = ParamRef("kernel_size"),
                  stride_ref = ParamRef("kernel_stride")](const Inputs& inputs,
                                                          const Layer& layer) -> std::shared_ptr<const Dense> {
    const LayerParams& params = *layer.params();
    // The kernel is square: kernel_size serves as both its width and its height.
    const auto kernel = static_cast<uint32_t>(kernel_ref.in(params));
    const int stride = stride_ref.in(params);
    return ops::input_conv2d(*input_slot(inputs, 0, layer), *padding, stride, stride, conv.pad_top, conv.pad_bottom,
                             conv.pad_left, conv.pad_right, conv.output_width, conv.output_height, kernel, kernel,
                             *filters, packs.get());
  });
  set_bias_addition_op(ops, "post_op_buffer_bits");
  // After bias addition, the result is converted to int32 and saturated to the buffer_bits
  // captured at setup.
  ops->push_back([buffer_bits](const Inputs& inputs, const Layer& layer) -> std::shared_ptr<const Dense> {
    std::shared_ptr<Dense> out = ops::dense_int32_from_dense(*input_slot(inputs, 0, layer));
    saturate_in_place(out.get(), buffer_bits);
    return out;
  });
  set_max_pooling_if_any(layer, ops);
}

void set_conv2d_transpose_operations(const Conv2DTranspose& layer, std::vector<Operation>* ops) {
  // Transposed convolutions get no pooling step, and their input shift is not given the
  // int32_or_u8 form.
  set_input_shift_op(ops, "input_shift");
  push_kernel(conv2d_transpose_kernel(layer), ops);
  set_bias_addition_op(ops, "post_op_buffer_bits");
}

void set_depthwise_conv2d_transpose_operations(const DepthwiseConv2DTranspose& layer, std::vector<Operation>* ops) {
  set_input_shift_op(ops, "input_shift");
  push_kernel(depthwise_conv2d_transpose_kernel(layer), ops);
  set_bias_addition_op(ops, "post_op_buffer_bits");
}

}  // namespace sw
}  // namespace lumeq
