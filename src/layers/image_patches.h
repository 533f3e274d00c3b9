#pragma once

#include <cstdint>

#include "model/layer_enums.h"
#include "model/shape.h"

namespace lumeq {

// Sliding-window arithmetic for one window size, one stride pair and one
// padding mode over an input shape (x = dimension 0, y = dimension 1).
struct ImagePatches {
  int32_t pad_left = 0;
  int32_t pad_right = 0;
  int32_t pad_top = 0;
  int32_t pad_bottom = 0;
  int32_t output_width = 0;
  int32_t output_height = 0;
  int32_t stride_x = 0;  // the window width when the given stride was below 1
  int32_t stride_y = 0;  // the window height when the given stride was below 1

  // Throws std::runtime_error "Unsupported mode." for an unknown padding and
  // "Computed output size would not be strictly positive." for a Valid
  // window larger than the input; std::invalid_argument when no stride of
  // at least 1 results.
  ImagePatches(int kernel_width, int kernel_height, int stride_x, int stride_y, Padding padding,
               const Shape& input);
};

}  // namespace lumeq
