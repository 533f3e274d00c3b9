/*
 * Builds the operations of the streaming layers, each of which appends its own kernel steps and
 * then, except WispPostProcessing, a shared bias addition. The two temporal convolutions share
 * FrameBuffer, a FIFO of frames created from the first frame pushed. The recurrent layer keeps a
 * RecurrentState whose shape is fixed at set-up and whose tensors are allocated on the first call.
 * Both states live in mutable lambda captures, so each call changes the operation's own copy.
 */
#include "engine/setup_temporal.h"

#include <stdexcept>
#include <string>

#include "engine/op_inputs.h"
#include "engine/ops/convert.h"
#include "engine/ops/conv2d.h"
#include "engine/ops/fifo.h"
#include "engine/ops/matmul.h"
#include "engine/ops/recurrent.h"
#include "engine/ops/shift.h"
#include "engine/shared_ops.h"
#include "model/helpers.h"

namespace lumeq {
namespace sw {
namespace {

using Inputs = std::vector<std::shared_ptr<const Dense>>;

// The post-processing compares its inputs at this width.
constexpr int kWispRescaleBits = 16;

// Used with panic for a zero dimension, a non-positive count, or a depth that overflows 32 bits.
constexpr const char* kZeroDimension = "Cannot have a shape with a dimension set to 0";

// The frame buffer, made on the first call from that call's frame. A frame
// buffer that could not take its first frame is dropped, so that the next
// call starts again.
struct FrameBuffer {
  // Null until a first push succeeds.
  std::shared_ptr<Dense> frames;

  Dense& push(const Dense& frame, const Layer& layer) {
    // Later frames go straight into the existing FIFO; their shape is not checked here, and
    // "fifo_size" is not read again.
    if (frames) {
      ops::fifo_op(frames.get(), frame);
      return *frames;
    }
    const Shape d = frame.dimensions();
    if (d.size() != 3) {
      throw std::invalid_argument("The layer " + layer.get_name() + " takes (width, height, channels) frames, not " +
                                  d.to_string() + ".");
    }
    const int fifo_size = layer.params()->get("fifo_size");
    if (d[0] == 0 || d[1] == 0 || d[2] == 0 || fifo_size <= 0) {
      panic(kZeroDimension);
    }
    // Shape (width, height, fifo_size, channels) in the frame's own type: for example, an 8x8x16
    // frame with fifo_size 4 gives (8, 8, 4, 16).
    std::shared_ptr<Dense> fresh =
        Dense::shared(frame.type(), Shape{d[0], d[1], static_cast<uint32_t>(fifo_size), d[2]}, Dense::Layout::RowMajor);
    ops::fifo_op(fresh.get(), frame);
    // Stored only after fifo_op returns, so a throwing push leaves the member null.
    frames = std::move(fresh);
    return *frames;
  }
};

// The buffered frames as int32, shifted per channel by "input_shift" and
// saturated to `bits`.
std::shared_ptr<Dense> shifted_frames(FrameBuffer* buffer, const Inputs& inputs, const Layer& layer, int bits) {
  // The reference returned is the whole buffer, so everything from here on sees all the buffered
  // frames, not only the new one.
  const Dense& frames = buffer->push(*input_slot(inputs, 0, layer), layer);
  const std::shared_ptr<const Dense> values = ops::dense_int32_from_dense(frames);
  return ops::lshift(*values, *layer.variables().get("input_shift"), bits);
}

void set_temporal_conv_op(std::vector<Operation>* ops) {
  ops->push_back([buffer = FrameBuffer{}, packs = std::make_shared<ops::PackedWeights>()](
                     const Inputs& inputs, const Layer& layer) mutable -> std::shared_ptr<const Dense> {
    const std::shared_ptr<const Dense> weights = layer.variables().get("weights");
    const int bits = layer.params()->get("buffer_bits");
    const Shape out = layer.output_dimensions();
    const std::shared_ptr<Dense> frames = shifted_frames(&buffer, inputs, layer, bits);
    // (x, y, slot, channel) as (x, y, slot * channels + channel): every frame
    // of a position becomes one channel run of a 1x1 convolution.
    const Shape d = frames->dimensions();
    // Computed in 64 bits before the range check: (8, 8, 4, 16) gives 64, and the tensor is then
    // reshaped to (8, 8, 64).
    const uint64_t depth = uint64_t{d[2]} * d[3];
    if (depth == 0 || depth > UINT32_MAX) {
      panic(kZeroDimension);
    }
    frames->reshape(Shape{d[0], d[1], static_cast<uint32_t>(depth)});
    // Stride 1 and no padding; the output width and height come from the layer's output dimensions
    // rather than from the frames.
    return ops::conv2d_v2(*frames, 1, 1, 0, 0, out[0], out[1], *weights, bits, packs.get());
  });
}

void set_depthwise_temporal_conv_op(std::vector<Operation>* ops) {
  ops->push_back([buffer = FrameBuffer{}](const Inputs& inputs,
                                          const Layer& layer) mutable -> std::shared_ptr<const Dense> {
    const std::shared_ptr<const Dense> weights = layer.variables().get("weights");
    const int bits = layer.params()->get("buffer_bits");
    const std::shared_ptr<const Dense> frames = shifted_frames(&buffer, inputs, layer, bits);
    // The four-dimensional frames are passed as they are, without the reshape that the full
    // convolution needs.
    return ops::depthwise_like_conv(*frames, *weights, bits);
  });
}

void set_dense_projection_op(std::vector<Operation>* ops, std::string variable) {
  // The variable name is captured by value, so "in_proj" and "out_proj" each get their own
  // operation; the input is taken in its int32 form.
  ops->push_back([variable](const Inputs& inputs, const Layer& layer) -> std::shared_ptr<const Dense> {
    const std::shared_ptr<const Dense> projection = layer.variables().get(variable);
    const int bits = layer.params()->get("buffer_bits");
    const std::shared_ptr<const Dense> x = int32_of(input_slot(inputs, 0, layer));
    return ops::matmul(*x, *projection, bits, false);
  });
}

void set_intermediate_scale_out(std::vector<Operation>* ops, std::string shift, std::string scale) {
  ops->push_back([shift, scale](const Inputs& inputs, const Layer& layer) -> std::shared_ptr<const Dense> {
    const std::shared_ptr<const Dense> scales = layer.variables().get(scale);
    const std::shared_ptr<const Dense> shifts = layer.variables().get(shift);
    const int bits = layer.params()->get("post_op_buffer_bits");
    // The same "post_op_buffer_bits" value serves as both bit widths of the rescale.
    return ops::scale_out(*input_slot(inputs, 0, layer), *scales, *shifts, bits, bits);
  });
}

// The complex state of the recurrence, zero until the first call made it.
struct RecurrentState {
  // Fixed at set-up, from the input's first dimension and "stateful_channels".
  Shape shape;
  std::shared_ptr<Dense> real;
  std::shared_ptr<Dense> imag;

  void ensure() {
    if (!real) {
      real = Dense::shared(TensorType::int32, shape, Dense::Layout::RowMajor);
      imag = Dense::shared(TensorType::int32, shape, Dense::Layout::RowMajor);
    }
  }
};

void set_stateful_main_op(const Layer& layer, std::vector<Operation>* ops) {
  const std::vector<Shape> input_shapes = layer.input_dimensions();
  // Zero when the layer reports no input shape, which the check below turns into a panic.
  const uint32_t x = input_shapes.empty() || input_shapes[0].empty() ? 0 : input_shapes[0][0];
  const int channels = layer.params()->get("stateful_channels");
  if (x == 0 || channels <= 0) {
    panic(kZeroDimension);
  }
  // Captured by value with null tensors, so ensure() allocates inside the operation's own copy on
  // its first call.
  RecurrentState state{Shape{x, 1, static_cast<uint32_t>(channels)}, nullptr, nullptr};
  ops->push_back([state](const Inputs& inputs, const Layer& layer) mutable -> std::shared_ptr<const Dense> {
    const std::shared_ptr<const Dense>& input = input_slot(inputs, 0, layer);
    const Shape d = input->dimensions();
    const LayerParams& params = *layer.params();
    // Checked again on each call because the parameters are read from the layer at run time.
    if (d.size() < 2 || d[0] == 0 || d[1] == 0 || params.get("stateful_channels") <= 0) {
      panic(kZeroDimension);
    }
    const Variables& vars = layer.variables();
    const std::shared_ptr<const Dense> a_real = vars.get("A_real");
    const std::shared_ptr<const Dense> a_imag = vars.get("A_imag");
    const std::shared_ptr<const Dense> shifts = vars.get("internal_state_outputs_shift");
    const int buffer_bits = params.get("post_op_buffer_bits");
    const int state_bits = params.get("internal_state_bits");
    state.ensure();
    const std::shared_ptr<const Dense> values = int32_of(input);
    auto trajectories = ops::update_internal_state(*values, *shifts, *state.real, *state.imag, *a_real, *a_imag,
                                                   buffer_bits, state_bits);
    // Only the first element of the tuple is returned as the output; the other elements are
    // dropped.
    return std::get<0>(trajectories);
  });
}

void set_sub_sampling_op(std::vector<Operation>* ops) {
  ops->push_back([](const Inputs& inputs, const Layer& layer) -> std::shared_ptr<const Dense> {
    // Taken whole: the kernel refuses 0, and a ratio above 255 keeps its
    // value rather than wrapping to a smaller one.
    const int ratio = layer.params()->get("subsample");
    // Zero and negative ratios throw before the cast, which would otherwise turn a negative ratio
    // into a huge unsigned one.
    if (ratio < 1) {
      throw std::invalid_argument("The layer " + layer.get_name() + " cannot subsample by " + std::to_string(ratio) +
                                  ": the ratio must be at least 1.");
    }
    return ops::subsampling(*input_slot(inputs, 0, layer), static_cast<uint32_t>(ratio));
  });
}

}  // namespace

void set_buffer_temp_conv_operations(std::vector<Operation>* ops) {
  set_temporal_conv_op(ops);
  set_bias_addition_op(ops, "post_op_buffer_bits");
}

void set_dw_buffer_temp_conv_operations(std::vector<Operation>* ops) {
  set_depthwise_temporal_conv_op(ops);
  set_bias_addition_op(ops, "post_op_buffer_bits");
}

// The two projections use "buffer_bits", and the rescale, recurrence and final bias use the
// post-op or state widths; the bias is the only step here reading "buffer_bits" through the shared
// helper.
void set_stateful_recurrent_operations(const Layer& layer, std::vector<Operation>* ops) {
  set_input_shift_op(ops, "input_shift");
  set_dense_projection_op(ops, "in_proj");
  set_intermediate_scale_out(ops, "new_state_shift", "new_state_scale");
  set_stateful_main_op(layer, ops);
  set_sub_sampling_op(ops);
  set_dense_projection_op(ops, "out_proj");
  set_bias_addition_op(ops, "buffer_bits");
}

void set_wisp_post_processing_operations(std::vector<Operation>* ops) {
  ops->push_back([](const Inputs& inputs, const Layer& layer) -> std::shared_ptr<const Dense> {
    const Variables& vars = layer.variables();
    const std::shared_ptr<const Dense> scales = vars.get("input_scales");
    const std::shared_ptr<const Dense> shift = vars.get("input_shift");
    const std::shared_ptr<const Dense> threshold = vars.get("threshold");
    const int bits = layer.params()->get("buffer_bits");
    // The second input supplies the data to be compared; only the first input is rescaled.
    const Dense& data = indexed_input(inputs, 1, layer);
    const std::shared_ptr<const Dense> rescaled =
        ops::scale_out(indexed_input(inputs, 0, layer), *scales, *shift, kWispRescaleBits, bits);
    return ops::wisp_post_processing(*rescaled, data, *threshold, bits, false);
  });
}

}  // namespace sw
}  // namespace lumeq
