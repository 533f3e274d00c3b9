// Input convolution of 8-bit unsigned images, applied as a cross-correlation
// (no kernel rotation) with a per-channel padding value:
//   result[ox][oy][f] = sum over kx, ky, c of
//     P[stride_x*ox + kx][stride_y*oy + ky][c] * weights[kx][ky][c][f]
// where P is the image surrounded by the paddings and holds padding_value[c]
// there. Products are unsigned 8-bit times signed 8-bit, summed in 32 bits.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/ops/packed_weights.h"
#include "model/dense.h"

namespace lumeq {
namespace ops {

// Weights (Kx, Ky, C, F) RowMajor or (F, C, Ky, Kx) ColMajor, int8 class, as
// one row per filter: result (F, Kx*Ky*C) of the weights' TensorType with
// element [f][(kx*Ky + ky)*C + c] = weights[kx][ky][c][f].
std::shared_ptr<Dense> linearize_filters(const Dense& weights);

// `input` uint8 class (W, H, C); `padding_value` uint8 class, C values;
// `filters` from linearize_filters, K = kernel_width * kernel_height * C.
// out_width and out_height must be the number of window positions,
// (W + pad_left + pad_right - kernel_width) / stride_x + 1 and likewise along y.
// The paddings before the image are at least 0; one after it may be negative,
// leaving the image's last columns (rows) unread.
// Strides are taken as int so that no caller narrows them; below 1 they are
// refused. Inconsistent operands throw std::invalid_argument before anything
// is read; a zero dimension panics through Shape, a wrong type through
// Tensor::check_type. `packs`, when given, keeps the filters' packed layout
// between calls (packed_weights.h).
std::shared_ptr<Dense> input_conv2d(const Dense& input, const Dense& padding_value, int stride_x,
                                    int stride_y, int pad_top, int pad_bottom, int pad_left,
                                    int pad_right, uint32_t out_width, uint32_t out_height,
                                    uint32_t kernel_width, uint32_t kernel_height,
                                    const Dense& filters, PackedWeights* packs = nullptr);

}  // namespace ops
}  // namespace lumeq
