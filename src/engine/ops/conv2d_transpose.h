// Transposed (up-sampling) convolutions: every non-zero input value spreads
// over a kernel-sized block of the output placed at stride times its position,
// the first `pad_x` columns and `pad_y` rows of the full result cropped:
//   out[ox][oy][f] = sum over x, y, c, kx, ky with stride*x + kx - pad_x = ox
//                    and stride*y + ky - pad_y = oy of input[x][y][c] * w[kx][ky][c][f]
// The kernel is applied as stored (no rotation). Sums wrap modulo 2^32 and are
// not saturated.
//
// Input int32 (W, H, C) RowMajor. Weights int8 class, read as (Kx, Ky, C, F)
// (depthwise (Kx, Ky, C[, 1])) whatever their layout field, through their
// strides; the last dimension must be contiguous. Results: new RowMajor int32
// (out_width, out_height, F or C). A stride below 1, a negative padding, a
// channel count differing from the weights' or non-contiguous weights throw
// std::invalid_argument before anything is read.
#pragma once

#include <cstdint>
#include <memory>

#include "model/dense.h"

namespace lumeq {
namespace ops {

std::shared_ptr<Dense> conv2d_transpose(const Dense& input, const Dense& weights, int stride,
                                        int pad_x, int pad_y, uint32_t out_width,
                                        uint32_t out_height);

std::shared_ptr<Dense> depthwise_conv2d_transpose(const Dense& input, const Dense& weights,
                                                  int stride, int pad_x, int pad_y,
                                                  uint32_t out_width, uint32_t out_height);

}  // namespace ops
}  // namespace lumeq
