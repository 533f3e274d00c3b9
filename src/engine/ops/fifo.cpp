/*
 * Keeps, for each (h, w) position, the last F frames as slots, and reduces them with a weighted
 * sum per slot and channel. fifo_op moves each position's F slots down by one channel row and
 * writes the new frame into the last slot, so slot F - 1 holds the newest frame.
 * depthwise_like_conv walks those slots from oldest to newest, clamping its int32 accumulator to
 * the signed range of `bits` after every product.
 */
#include "engine/ops/fifo.h"

#include <cstring>
#include <stdexcept>

#include "engine/ops/int_math.h"

namespace lumeq {
namespace ops {
namespace {

// Refuses a frame buffer or input that is not a RowMajor (H, W, F, C) tensor.
void check_frames(const char* kernel, const char* name, const Dense& tensor) {
  detail::check_rank(kernel, name, tensor, 4);
  detail::check_row_major(kernel, name, tensor);
}

// Per position, the running saturated sum over the slots of
// frames[k][c] * weights[k][c].
LUMEQ_VECTOR_CLONES void weighted_slots(const int32_t* in, const int8_t* w, uint64_t positions,
                                        uint64_t depth, uint64_t channels, int64_t lo, int64_t hi,
                                        int32_t* out) {
  for (uint64_t p = 0; p < positions; ++p) {
    int32_t* __restrict acc = out + p * channels;  // starts at zero
    // Each position owns depth * channels inputs but only channels outputs, hence the different
    // strides.
    const int32_t* frames = in + p * depth * channels;
    for (uint64_t k = 0; k < depth; ++k) {
      const int32_t* __restrict x = frames + k * channels;
      const int8_t* __restrict wk = w + k * channels;
      for (uint64_t c = 0; c < channels; ++c) {
        // The product is widened to 64 bits and clamped at each slot, so the order matters: with
        // hi = 127, a sum of 100 plus 50 stops at 127, and a following -30 leaves 97, not 120.
        acc[c] = static_cast<int32_t>(detail::clamp(acc[c] + int64_t{x[c]} * wk[c], lo, hi));
      }
    }
  }
}

}  // namespace

template <typename T>
void fifo_op(Dense* fifo, const Dense& frame) {
  const char* kernel = "fifo_op";
  if (fifo == nullptr) {
    detail::invalid(kernel, "fifo is null.");
  }
  // The pointer is taken before the shape checks; a null one is refused below as read-only.
  T* slots = fifo->data<T>();
  const T* in = frame.data<T>();
  check_frames(kernel, "fifo", *fifo);
  const Shape shape = fifo->dimensions();
  // The frame must match the buffer's H, W and C, leaving out the slot axis.
  detail::check_shape(kernel, "frame", frame, Shape{shape[0], shape[1], shape[3]});
  if (slots == nullptr) {
    detail::invalid(kernel, "fifo is read-only.");
  }
  const uint64_t positions = uint64_t{shape[0]} * shape[1];
  const uint64_t depth = shape[2];
  const uint64_t channels = shape[3];
  for (uint64_t p = 0; p < positions; ++p) {
    T* first = slots + p * depth * channels;
    // Slots 1..F-1 move onto 0..F-2, so source and destination overlap and memmove is required.
    std::memmove(first, first + channels, (depth - 1) * channels * sizeof(T));
    std::memcpy(first + (depth - 1) * channels, in + p * channels, channels * sizeof(T));
  }
}

template void fifo_op<int8_t>(Dense*, const Dense&);
template void fifo_op<uint8_t>(Dense*, const Dense&);

// Dispatches on the buffer's element type only.
void fifo_op(Dense* fifo, const Dense& frame) {
  if (fifo == nullptr) {
    detail::invalid("fifo_op", "fifo is null.");
  }
  switch (fifo->type()) {
    case TensorType::int8: return fifo_op<int8_t>(fifo, frame);
    case TensorType::uint8: return fifo_op<uint8_t>(fifo, frame);
    default: throw std::runtime_error("Unexpected FIFO type.");
  }
}

std::shared_ptr<Dense> depthwise_like_conv(const Dense& inputs, const Dense& weights, int bits) {
  const char* kernel = "depthwise_like_conv";
  const int8_t* w = weights.data<int8_t>();
  const int32_t* in = inputs.data<int32_t>();
  check_frames(kernel, "inputs", inputs);
  const Shape shape = inputs.dimensions();
  // One weight per slot and channel, shared by every position.
  detail::check_shape(kernel, "weights", weights, Shape{1, 1, shape[2], shape[3]});
  detail::check_row_major(kernel, "weights", weights);
  detail::check_width(kernel, "bits", bits);
  std::shared_ptr<Dense> result =
      Dense::shared(TensorType::int32, Shape{shape[0], shape[1], shape[3]}, Dense::Layout::RowMajor);

  // positions is H * W taken in 64 bits, so the product of two 32-bit dimensions cannot overflow.
  weighted_slots(in, w, uint64_t{shape[0]} * shape[1], shape[2], shape[3], detail::signed_min(bits),
                 detail::signed_max(bits), detail::elements<int32_t>(*result));
  return result;
}

}  // namespace ops
}  // namespace lumeq
