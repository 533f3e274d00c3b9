#include "layers/image_patches.h"

#include <algorithm>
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

// SameUpper: (window - 1) / 2 before, and after the same less one for an
// even size. Where the windows at the layer's stride reach past that padded
// image (an even size at stride 1, an even window at stride 1 or 2, and at
// larger strides wherever the last window lands on the last column, as 2x2
// at stride 3 on 8) the padding after grows to where the last window ends
// and no further, so a 2-wide window at stride 2 on an even size gets 0
// after, not -1, and reads the last column. Where the windows end earlier
// (1x1 at stride 2 or at stride 3 on 8) the padding after stays as it is:
// no window reads it.
Axis same_upper_axis(int64_t size, int64_t window, int64_t stride) {
  Axis axis;
  const int64_t output = ceil_div(size, stride);
  axis.output = static_cast<int32_t>(output);
  const int64_t before = (window - 1) / 2;
  axis.before = static_cast<int32_t>(before);
  const int64_t after = size % 2 == 0 ? before - 1 : before;
  const int64_t reach = stride * (output - 1) + window - size - before;
  axis.after = static_cast<int32_t>(std::max(after, reach));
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
