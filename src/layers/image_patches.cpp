#include "layers/image_patches.h"

#include <stdexcept>

namespace lumeq {
namespace {

int64_t ceil_div(int64_t dividend, int64_t divisor) { return (dividend + divisor - 1) / divisor; }

struct Axis {
  int32_t before = 0;
  int32_t after = 0;
  int32_t output = 0;
};

// Same: the window positions cover the input, odd padding goes after.
Axis same_axis(int64_t size, int64_t window, int64_t stride) {
  Axis axis;
  const int64_t output = ceil_div(size, stride);
  axis.output = static_cast<int32_t>(output);
  const int64_t need = stride * (output - 1);
  const int64_t room = size - window;
  if (need > room) {
    const int64_t total = need - room;
    axis.before = static_cast<int32_t>(total / 2);
    axis.after = static_cast<int32_t>(total - total / 2);
  }
  return axis;
}

// SameUpper: (window - 1) / 2 before, and after whatever makes the windows
// cover the output. For an odd window at stride 2 that is one less after an
// even input (the hardware convention); an even window (2x2 pooling at
// stride 2) gets no negative padding. A window smaller than the stride can
// need less than the input: the last input columns are then left out, by a
// negative padding after.
Axis same_upper_axis(int64_t size, int64_t window, int64_t stride) {
  Axis axis;
  const int64_t output = ceil_div(size, stride);
  axis.output = static_cast<int32_t>(output);
  const int64_t before = (window - 1) / 2;
  axis.before = static_cast<int32_t>(before);
  axis.after = static_cast<int32_t>(stride * (output - 1) + window - size - before);
  return axis;
}

Axis valid_axis(int64_t size, int64_t window, int64_t stride) {
  Axis axis;
  axis.output = static_cast<int32_t>(ceil_div(size + 1 - window, stride));
  return axis;
}

}  // namespace

ImagePatches::ImagePatches(int kernel_width, int kernel_height, int sx, int sy, Padding padding,
                           const Shape& input) {
  stride_x = sx < 1 ? kernel_width : sx;
  stride_y = sy < 1 ? kernel_height : sy;
  if (stride_x < 1 || stride_y < 1) {
    throw std::invalid_argument("Window strides must be strictly positive.");
  }
  const int64_t width = input[0];
  const int64_t height = input[1];
  Axis x;
  Axis y;
  switch (padding) {
    case Padding::Same:
      x = same_axis(width, kernel_width, stride_x);
      y = same_axis(height, kernel_height, stride_y);
      break;
    case Padding::SameUpper:
      x = same_upper_axis(width, kernel_width, stride_x);
      y = same_upper_axis(height, kernel_height, stride_y);
      break;
    case Padding::Valid:
      if (input[0] < static_cast<uint32_t>(kernel_width) || input[1] < static_cast<uint32_t>(kernel_height)) {
        throw std::runtime_error("Computed output size would not be strictly positive.");
      }
      x = valid_axis(width, kernel_width, stride_x);
      y = valid_axis(height, kernel_height, stride_y);
      break;
    default: throw std::runtime_error("Unsupported mode.");
  }
  pad_left = x.before;
  pad_right = x.after;
  pad_top = y.before;
  pad_bottom = y.after;
  output_width = x.output;
  output_height = y.output;
}

}  // namespace lumeq
