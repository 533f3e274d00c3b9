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
// `input` itself. Windows and strides must be positive, pads non-negative.
std::shared_ptr<const Dense> max_pooling(std::shared_ptr<const Dense> input, int8_t pooling_width,
                                         int8_t pooling_height, bool global_pooling,
                                         uint32_t out_width, uint32_t out_height,
                                         int8_t pooling_stride_x, int8_t pooling_stride_y,
                                         int pad_top, int pad_bottom, int pad_left, int pad_right,
                                         int bits);

}  // namespace ops
}  // namespace lumeq
