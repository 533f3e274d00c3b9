/*
 * Turns layer parameters into convolution and pooling geometry records. Both paths read kernel or
 * window sizes and strides from LayerParams, pass them with the padding and the input extents to
 * ImagePatches, and copy its output size and four pads back into the record. The convolution
 * record also trims the covered input for Valid padding. The pooling path skips ImagePatches for a
 * window of 0 or less and fills a global 1 by 1 result instead.
 */
#include "layers/calculated_params.h"

#include "layers/image_patches.h"

namespace lumeq {
namespace {

// The value of `both` when present, else the pair of `first` and `second`.
struct Pair {
  int x;
  int y;
};

// When `both` is set it wins even if the separate keys are also present. For example, pool_size 3
// gives a 3 by 3 window whatever pooling_width says.
Pair read_pair(const LayerParams& params, const char* both, const char* first, const char* second) {
  if (params.has(both)) {
    return {params.get(both), params.get(both)};
  }
  return {params.get(first), params.get(second)};
}

// The output size and the four pads of `patches`.
template <typename Record>
void copy_output_and_pads(Record& record, const ImagePatches& patches) {
  record.output_width = static_cast<uint32_t>(patches.output_width);
  record.output_height = static_cast<uint32_t>(patches.output_height);
  record.pad_top = patches.pad_top;
  record.pad_bottom = patches.pad_bottom;
  record.pad_left = patches.pad_left;
  record.pad_right = patches.pad_right;
}

}  // namespace

ConvolutionalCalculatedParams::ConvolutionalCalculatedParams(const LayerParams& params, const Shape& input) {
  const Pair kernel = read_pair(params, "kernel_size", "kernel_width", "kernel_height");
  // A lone stride_x without stride_y is ignored, so both strides reach ImagePatches as 0.
  Pair stride{0, 0};
  if (params.has("kernel_stride")) {
    stride = {params.get("kernel_stride"), params.get("kernel_stride")};
  } else if (params.has("stride_x") && params.has("stride_y")) {
    stride = {params.get("stride_x"), params.get("stride_y")};
  }
  const auto padding = static_cast<Padding>(params.has("padding") ? params.get("padding") : 1);
  const ImagePatches patches(kernel.x, kernel.y, stride.x, stride.y, padding, input);

  input_width = input[0];
  input_height = input[1];
  // Example: width 10, kernel 3 and a used stride of 2 give (10 - 3) % 2 = 1, so the covered width
  // is 9. Windows start at 0, 2, 4 and 6, and the last one ends at column 8.
  if (padding == Padding::Valid) {
    // The strides actually used (never below 1): the last columns and rows
    // that no window reaches are left out.
    input_width -= (input[0] - static_cast<uint32_t>(kernel.x)) % static_cast<uint32_t>(patches.stride_x);
    input_height -= (input[1] - static_cast<uint32_t>(kernel.y)) % static_cast<uint32_t>(patches.stride_y);
  }
  copy_output_and_pads(*this, patches);
}

PoolingCalculatedParams::PoolingCalculatedParams(unsigned width, unsigned height, unsigned channels,
                                                 Padding padding, const LayerParams& params) {
  compute_pooling_params(width, height, channels, padding, params);
}

void PoolingCalculatedParams::compute_pooling_params(unsigned width, unsigned height, unsigned channels,
                                                     Padding padding, const LayerParams& params) {
  const Pair window = read_pair(params, "pool_size", "pooling_width", "pooling_height");
  const Pair stride = read_pair(params, "pool_stride", "pooling_stride_x", "pooling_stride_y");
  set_pooling_params(width, height, channels, padding, static_cast<int8_t>(window.x), static_cast<int8_t>(window.y),
                     static_cast<int8_t>(stride.x), static_cast<int8_t>(stride.y));
}

void PoolingCalculatedParams::set_pooling_params(unsigned width, unsigned height, unsigned channels,
                                                 Padding padding, int8_t pool_width, int8_t pool_height, int8_t sx,
                                                 int8_t sy) {
  // Strides are defaulted before the window check, and the global case then overwrites them with
  // 1. Example: a 2 by 2 window with stride -1 gets stride 2, so the windows do not overlap.
  if (sx < 0) {
    sx = pool_width;
  }
  if (sy < 0) {
    sy = pool_height;
  }
  if (pool_width <= 0 || pool_height <= 0) {
    *this = PoolingCalculatedParams();
    // The record is reset first, which zeroes all four pads, so a global pooling never carries
    // padding.
    stride_x = stride_y = 1;
    output_width = output_height = 1;
    is_global = true;
    return;
  }
  const Shape input{width, height, channels};
  const ImagePatches patches(pool_width, pool_height, sx, sy, padding, input);
  // The stored strides are the ones ImagePatches reports, not sx and sy as passed.
  stride_x = static_cast<int8_t>(patches.stride_x);
  stride_y = static_cast<int8_t>(patches.stride_y);
  copy_output_and_pads(*this, patches);
  is_global = false;
}

}  // namespace lumeq
