// Event-driven 2-D convolutions of the CPU engine.
//
// The spatial kernels give, for every output element,
//   out[ox][oy][f] = sum over kx, ky, c of
//     in_padded[stride_x*ox + kx][stride_y*oy + ky][c] * w[Kx-1-kx][Ky-1-ky][c][f]
// with the input placed at (pad_x, pad_y) in a zero background, i.e. the
// stored kernel applied rotated by 180 degrees, as the accelerator's
// event-driven convolution does. Sums wrap modulo 2^32.
//
// Tensors: input (width, height, channels) read as RowMajor; weights int8
// class of logical shape (Kx, Ky, C, F) (ColMajor: (F, C, Ky, Kx)), depthwise
// (Kx, Ky, C[, 1]) (ColMajor: ([1, ]C, Ky, Kx)), addressed through their
// strides. Results are new RowMajor int32 (out_width, out_height, F or C).
//
// Errors, in this order: a zero output dimension panics through Shape; a
// wrong element type (weights, then input) panics through
// Tensor::check_type; an inconsistent operand (rank, channel count, weight
// size), a stride below 1, a negative padding or a width outside 1..32 throws
// std::invalid_argument "lumeq::ops::<kernel>: <what>." before any operand
// is read.
//
// `packs`, when given, keeps the weights' packed layouts between calls (see
// packed_weights.h): the operations of a layer pass their own so that they
// pack once; without it every call packs for itself.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/ops/epilogue.h"
#include "engine/ops/packed_weights.h"
#include "engine/ops/pooling.h"
#include "model/dense.h"

namespace lumeq {
namespace ops {

// The post-processing of a layer's chain, done by a kernel as it finishes
// each output column instead of after the whole int32 result: `plan` on every
// accumulator, the results of TensorType `type`. The plan's acc_lo and acc_hi
// stand for the kernel's own saturation. Made for `channels` output channels:
// a kernel whose result has another count returns null (after its operand
// checks) and leaves the post-processing to its caller.
//
// With `pool`, the sums are max-pooled first and `plan` runs on the pooled
// maxima only, the result being the pool's (out_width, out_height,
// channels): the same values as pooling the post-processed sums wherever
// `plan` is non-decreasing (its steps are) and every window meets the
// image. The pool's image is the kernel's output, or the kernel returns
// null as above.
struct PostProcess {
  const EpiloguePlan* plan;
  TensorType type;
  uint32_t channels;
  const MaxPoolGeometry* pool = nullptr;

  bool takes(uint32_t result_channels, uint32_t width, uint32_t height) const {
    return result_channels == channels &&
           (pool == nullptr || (static_cast<uint32_t>(pool->in_width) == width &&
                                static_cast<uint32_t>(pool->in_height) == height));
  }
};

// Input uint8 class (uint8, uint4, uint2); result not saturated.
std::shared_ptr<Dense> conv2d_v1(const Dense& input, int stride_x, int stride_y, int pad_x,
                                 int pad_y, uint32_t out_width, uint32_t out_height,
                                 const Dense& weights, PackedWeights* packs = nullptr);

// Input int32 (any other type is refused by its type check); every result
// element saturated to `buffer_bits` (1..32), or post-processed by `post`.
// The engine's byte inputs go through byte_inputs::conv2d_v2.
std::shared_ptr<Dense> conv2d_v2(const Dense& input, int stride_x, int stride_y, int pad_x,
                                 int pad_y, uint32_t out_width, uint32_t out_height,
                                 const Dense& weights, int buffer_bits,
                                 PackedWeights* packs = nullptr,
                                 const PostProcess* post = nullptr);

// One filter per channel. Input of TensorType uint8, or int32 (any other type
// is checked as int32 and refused). Result not saturated, or post-processed
// by `post`.
std::shared_ptr<Dense> depthwise_conv2d(const Dense& input, int stride_x, int stride_y, int pad_x,
                                        int pad_y, uint32_t out_width, uint32_t out_height,
                                        const Dense& weights,
                                        PackedWeights* packs = nullptr,
                                        const PostProcess* post = nullptr);

// 1x1 convolution of an int32 (W, H, C) input: out[x][y][f] = sum over c of
// input[x][y][c] * weights[c*F + f], F = weights dims[0], the weights' bytes
// read as C rows of F values whatever their layout.
std::shared_ptr<Dense> pointwise_conv2d(const Dense& input, const Dense& weights,
                                        PackedWeights* packs = nullptr);

}  // namespace ops
}  // namespace lumeq
