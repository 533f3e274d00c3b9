// Frame buffer of the buffered temporal convolutions and its per-channel
// weighted sum over time.
#pragma once

#include <cstdint>
#include <memory>

#include "model/dense.h"

namespace lumeq {
namespace ops {

// Pushes `frame` (H, W, C) into the RowMajor frame buffer `fifo`
// (H, W, F, C), in place: per position the oldest slot is dropped and the
// frame becomes slot F - 1. `fifo` must be int8 or uint8 ("Unexpected FIFO
// type.") and writable, `frame` of the same element storage.
void fifo_op(Dense* fifo, const Dense& frame);
template <typename T>
void fifo_op(Dense* fifo, const Dense& frame);  // T = int8_t or uint8_t

// Per position and channel, the sum over the F slots of
// inputs[h, w, k, c] * weights[0, 0, k, c], saturated to `bits` after every
// step. `inputs` int32 (H, W, F, C), `weights` int8 (1, 1, F, C), both
// RowMajor. Result int32 (H, W, C).
std::shared_ptr<Dense> depthwise_like_conv(const Dense& inputs, const Dense& weights, int bits);

}  // namespace ops
}  // namespace lumeq
