// Pooling kernels over int32 (W, H, C) activations.
#pragma once

#include <cstdint>
#include <memory>

#include "model/dense.h"

namespace lumeq {
namespace ops {

// Per channel, the sum of all pixels in storage order, saturated to `bits`
// after every addition (no division, despite the name). Result (1, 1, C).
std::shared_ptr<Dense> global_average_pooling(std::shared_ptr<const Dense> input, int bits);

// Windowed maximum of the input values saturated to `bits`. Output (ox, oy)
// covers [stride_x * ox, stride_x * ox + window width) x [stride_y * oy, ...)
// of the padded grid; padding is ignored, and a window holding no input
// pixel keeps -2^(bits - 1). With `global_pooling` the window is W x H. The
// identity geometry (1x1 window, strides 1, no padding, output W x H) returns
// `input` itself. Windows and strides must be positive, the pads before the
// image non-negative; a negative pad after it leaves that many of the
// image's last columns (rows) out of every window.
std::shared_ptr<const Dense> max_pooling(std::shared_ptr<const Dense> input, int8_t pooling_width,
                                         int8_t pooling_height, bool global_pooling,
                                         uint32_t out_width, uint32_t out_height,
                                         int8_t pooling_stride_x, int8_t pooling_stride_y,
                                         int pad_top, int pad_bottom, int pad_left, int pad_right,
                                         int bits);

// A max pooling's windows over an image of in_width x in_height pixels:
// window (ox, oy) covers the pixels [stride_x * ox - pad_left, ... + window_x)
// x [stride_y * oy - pad_top, ... + window_y), as in max_pooling. Every
// value at least 1 but the pads, which are at least 0.
struct MaxPoolGeometry {
  int32_t window_x, window_y;
  int32_t stride_x, stride_y;
  int32_t pad_left, pad_top;
  int32_t in_width, in_height;
  int32_t out_width, out_height;
};

// Whether every window holds at least one pixel of the image (else
// max_pooling fills the ones that do not).
bool windows_meet_image(const MaxPoolGeometry& g);

// Max pooling fed one image column at a time: for every window (ox, oy)
// holding pixel (x, y), out[ox][oy][c] = max(out[ox][oy][c], column[y][c]),
// values compared unsaturated. `column` holds in_height x channels values,
// `out` (out_width, out_height, channels), RowMajor both. The caller fills
// `out` with INT32_MIN first; columns may come in any order, and a column
// again, without changing the result.
void max_pool_column(const MaxPoolGeometry& g, uint32_t channels, int32_t x, const int32_t* column,
                     int32_t* out);

}  // namespace ops
}  // namespace lumeq
