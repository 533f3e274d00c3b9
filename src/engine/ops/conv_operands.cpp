/*
 * Builds logical (kx, ky, c, f) views of weight tensors from their dimensions and strides, and
 * checks the rank, size and geometry arguments of the convolution kernels. Each view puts the
 * kernel axes in one order whatever the storage layout, so offset() finds the same element for
 * either layout. Failed checks go through require and refuse, with the kernel's name passed along.
 */
#include "engine/ops/conv_operands.h"

#include <limits>
#include <string>

#include "engine/ops/kernel_checks.h"

namespace lumeq {
namespace ops {
namespace conv_operands {

using kernel_checks::refuse;
using kernel_checks::require;

WeightView conv_weights(const Dense& weights, const char* kernel) {
  detail::check_rank(kernel, "weights", weights, 4);
  const Shape d = weights.dimensions();
  const std::vector<uint32_t>& s = weights.strides();
  WeightView w;
  if (weights.layout() == Dense::Layout::RowMajor) {
    w = {d[0], d[1], d[2], d[3], s[0], s[1], s[2], s[3]};
  } else {
    // ColMajor stores the axes reversed as (F, C, Ky, Kx), so d[3] is kx and d[0] is f, and the
    // strides are swapped the same way.
    w = {d[3], d[2], d[1], d[0], s[3], s[2], s[1], s[0]};
  }
  return w;
}

WeightView depthwise_weights(const Dense& weights, const char* kernel) {
  const Shape d = weights.dimensions();
  const std::vector<uint32_t>& s = weights.strides();
  const bool row = weights.layout() == Dense::Layout::RowMajor;
  WeightView w;
  if (d.size() == 3) {
    w = row ? WeightView{d[0], d[1], d[2], 1, s[0], s[1], s[2], 0}
            : WeightView{d[2], d[1], d[0], 1, s[2], s[1], s[0], 0};
  } else if (d.size() == 4 && (row ? d[3] : d[0]) == 1) {
    w = row ? WeightView{d[0], d[1], d[2], 1, s[0], s[1], s[2], 0}
            : WeightView{d[3], d[2], d[1], 1, s[3], s[2], s[1], 0};
  } else {
    refuse(kernel, "depthwise weights must be (Kx, Ky, C) or (Kx, Ky, C, 1), got shape " +
                       d.to_string());
  }
  return w;
}

WeightView stored_weights(const Dense& weights, size_t rank, const char* kernel) {
  const Shape d = weights.dimensions();
  const std::vector<uint32_t>& s = weights.strides();
  // A (Kx, Ky, C, 1) tensor is accepted for rank 3 before the rank check, so it is read like a
  // rank-3 tensor.
  if (rank == 3 && d.size() == 4 && d[3] == 1) {
    return {d[0], d[1], d[2], 1, s[0], s[1], s[2], 0};
  }
  detail::check_rank(kernel, "weights", weights, rank);
  if (rank == 3) return {d[0], d[1], d[2], 1, s[0], s[1], s[2], 0};
  return {d[0], d[1], d[2], d[3], s[0], s[1], s[2], s[3]};
}

InputDims image_dims(const Dense& input, const char* kernel) {
  detail::check_rank(kernel, "input", input, 3);
  const Shape d = input.dimensions();
  // The dimensions are cast to int32_t below, so each must be at most 2^31 - 1.
  require(d[0] <= uint32_t{std::numeric_limits<int32_t>::max()} &&
              d[1] <= uint32_t{std::numeric_limits<int32_t>::max()} &&
              d[2] <= uint32_t{std::numeric_limits<int32_t>::max()},
          kernel, "input dimensions must be below 2^31");
  return {static_cast<int32_t>(d[0]), static_cast<int32_t>(d[1]), static_cast<int32_t>(d[2])};
}

void check_geometry(int stride_x, int stride_y, int pad_x, int pad_y, uint32_t out_width,
                    uint32_t out_height, const char* kernel) {
  require(stride_x >= 1 && stride_y >= 1, kernel, "strides must be at least 1");
  require(pad_x >= 0 && pad_y >= 0, kernel, "paddings must not be negative");
  const uint32_t max = std::numeric_limits<int32_t>::max();
  require(out_width <= max && out_height <= max, kernel, "output size must be below 2^31");
}

}  // namespace conv_operands
}  // namespace ops
}  // namespace lumeq
