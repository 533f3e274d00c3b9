// Reading the operands of the convolution kernels: the logical dimensions and
// strides of weight tensors in either layout, and the checks of geometry
// arguments. Internal header.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "model/dense.h"

namespace lumeq {
namespace ops {
namespace conv_operands {

// Logical (kx, ky, c, f) view of a weight tensor: dimensions and the stride of
// each logical axis, in elements.
struct WeightView {
  uint32_t kx = 0, ky = 0, c = 0, f = 1;
  int64_t skx = 0, sky = 0, sc = 0, sf = 0;
  int64_t offset(uint32_t x, uint32_t y, uint32_t ch, uint32_t fi) const {
    return x * skx + y * sky + ch * sc + fi * sf;
  }
};

// (Kx, Ky, C, F) RowMajor or (F, C, Ky, Kx) ColMajor; refuses another rank.
WeightView conv_weights(const Dense& weights, const char* kernel);
// (Kx, Ky, C[, 1]) RowMajor or ([1, ]C, Ky, Kx) ColMajor; f is 1.
WeightView depthwise_weights(const Dense& weights, const char* kernel);
// (Kx, Ky, C, F) taken as such whatever the layout field (transposed kernels).
WeightView stored_weights(const Dense& weights, size_t rank, const char* kernel);

// Input (W, H, C): refuses another rank.
struct InputDims {
  int32_t width, height, channels;
};
InputDims image_dims(const Dense& input, const char* kernel);

// The Shape panics of the result (out_width, out_height, channels), a zero
// dimension or more elements than a tensor holds: creating the result is
// the kernels' first step, so these come before any operand check.
// `result_channels()` reads the channel count off the weights' dimensions
// through the kernel's own view of them; weights it refuses (refused again
// after the type checks) leave only the output size checked here.
template <class ResultChannels>
void check_result_size(uint32_t out_width, uint32_t out_height, ResultChannels&& result_channels) {
  std::optional<uint32_t> channels;
  try {
    channels = result_channels();
  } catch (const std::invalid_argument&) {
  }
  if (channels) {
    Shape{out_width, out_height, *channels}.num_elements();
  } else {
    Shape{out_width, out_height};
  }
}

// Refuses strides below 1, negative paddings and output sizes beyond 2^31 - 1.
void check_geometry(int stride_x, int stride_y, int pad_x, int pad_y, uint32_t out_width,
                    uint32_t out_height, const char* kernel);

}  // namespace conv_operands
}  // namespace ops
}  // namespace lumeq
