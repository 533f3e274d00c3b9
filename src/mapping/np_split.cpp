/*
 * Works out how a convolution is cut between NPs and what each NP then produces. Split balances
 * one dimension into parts no larger than a maximum, rounded to a granularity. factor_triplets and
 * get_splits_number enumerate the width, height and filter part counts whose product is a given
 * number. NpSplit derives an NP's stride phases and, through axis_outputs on each axis, the first
 * pooled output and how many it yields. TransposedCnpSplit doubles its region instead.
 */
#include "mapping/np_split.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace lumeq {
namespace {

// b must not be 0; ceil_div(10, 4) is 3.
uint32_t ceil_div(uint32_t a, uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

uint32_t round_up(uint32_t value, uint32_t multiple) { return ceil_div(value, multiple) * multiple; }

// Rounds toward minus infinity where C++ truncates toward zero: floor_div(-1, 2) is -1, not 0.
// This matters when end - half is negative in axis_outputs.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// The first output and the number of outputs, after pooling, that an NP
// produces along one axis from the input rows [start, start + length) of a
// dimension of `extent`.
struct AxisOutputs {
  uint32_t first = 0;
  uint32_t count = 0;
};

AxisOutputs axis_outputs(uint32_t start, uint32_t length, uint32_t extent, int64_t half, int64_t stride,
                         uint32_t pad_before, uint32_t pool_size, uint32_t pool_stride, uint32_t pool_before,
                         uint32_t pool_after) {
  const int64_t begin = int64_t{pad_before} + start;  // first row in padded coordinates
  const int64_t end = begin + length - 1;              // last row
  // First and last window whose centre row stride * n + half falls inside.
  const int64_t r0 = begin <= half ? 0 : floor_div(begin - half + stride - 1, stride);
  const int64_t r1 = floor_div(end - half, stride);
  const int64_t q = pool_stride;
  const int64_t p = pool_size;
  // A region whose first window is 0 starts at pooled output 0 whatever pool_before is. With pool
  // size and stride 1 and no pool padding, the example gives first 2.
  const int64_t first = r0 == 0 ? 0 : (r0 + pool_before) / q;
  // pool_after is added only for the region that reaches the end of the dimension.
  const int64_t last = r1 + pool_before + (int64_t{start} + length == extent ? pool_after : 0);
  // The example without pooling gives last 3 and count 1 - 2 + 3 = 2. With pool size and stride 2,
  // first 0 and last 3 give 1 - 0 + (2 - 2 + 3) / 2 = 2.
  const int64_t count = 1 - first + (p < q + last ? (q - p + last) / q : 0);
  // A negative count, from a region holding no window centre, is clamped to 0.
  return {static_cast<uint32_t>(first), static_cast<uint32_t>(std::max<int64_t>(count, 0))};
}

}  // namespace

Split::Split(uint32_t total, uint32_t max, uint32_t granularity) : total(total), max(max), granularity(granularity) {
  // Every field is zeroed, so valid() is false. A total of 0 with max at least granularity also
  // ends invalid, with count 0.
  if (max < granularity || (max == 0 && total > 0)) {
    this->total = this->max = this->granularity = 0;
    return;
  }
  if (max < total) {
    // count is the fewest parts; size then spreads total evenly over them.
    count = ceil_div(total, max);
    size = ceil_div(total, count);
    // Example: total 100, max 48, granularity 8 gives count 3 and size 34, rounded to 40, last
    // part 20. With max 36, 40 is too big, so size 32, count 4, last part 4.
    if (count >= 2 && granularity >= 2) {
      const uint32_t rounded = round_up(size, granularity);
      if (rounded > max) {
        size = rounded - granularity;
        count = ceil_div(total, size);
      } else {
        size = rounded;
      }
    }
    return;
  }
  size = total;
  count = total > 0 ? 1 : 0;
}

bool SplitsNumChunks::operator<(const SplitsNumChunks& o) const {
  return std::tie(width_chunks, height_chunks, filter_chunks) <
         std::tie(o.width_chunks, o.height_chunks, o.filter_chunks);
}

std::set<std::pair<uint32_t, uint32_t>> factor_pairs(uint32_t n) {
  std::set<std::pair<uint32_t, uint32_t>> pairs;
  // d is 64-bit so d * d cannot overflow; n = 0 gives no pairs, and 12 gives (12,1), (6,2), (4,3).
  for (uint64_t d = 1; d * d <= n; ++d) {
    if (n % d == 0) {
      const uint32_t other = n / static_cast<uint32_t>(d);
      pairs.emplace(std::max<uint32_t>(d, other), std::min<uint32_t>(d, other));
    }
  }
  return pairs;
}

std::set<SplitsNumChunks> SplitsNumChunks::factor_triplets(uint32_t n) {
  std::set<SplitsNumChunks> triplets;
  // Sorting before insertion lets the set drop reorderings of the same factors.
  auto add = [&triplets](uint32_t a, uint32_t b, uint32_t c) {
    uint32_t t[3] = {a, b, c};
    std::sort(t, t + 3);
    triplets.insert({t[0], t[1], t[2]});
  };
  // Each pair adds its larger member with each factoring of the smaller, and the reverse. For 12
  // this yields {1,1,12}, {1,2,6}, {1,3,4}, {2,2,3}.
  for (const auto& pair : factor_pairs(n)) {
    for (const auto& inner : factor_pairs(pair.second)) {
      add(pair.first, inner.first, inner.second);
    }
    for (const auto& inner : factor_pairs(pair.first)) {
      add(pair.second, inner.first, inner.second);
    }
  }
  return triplets;
}

std::vector<SplitsNumChunks> SplitsNumChunks::get_splits_number(uint32_t n) {
  std::set<SplitsNumChunks> orderings;
  for (const auto& triplet : factor_triplets(n)) {
    uint32_t t[3] = {triplet.width_chunks, triplet.height_chunks, triplet.filter_chunks};
    // Each triple starts sorted, so next_permutation visits every distinct ordering. For 4 the
    // result is (4,1,1), (2,2,1), (2,1,2), (1,4,1), (1,2,2), (1,1,4).
    do {
      orderings.insert({t[0], t[1], t[2]});
    } while (std::next_permutation(t, t + 3));
  }
  return std::vector<SplitsNumChunks>(orderings.rbegin(), orderings.rend());
}

NpSplitInterface::NpSplitInterface(const NpSpace& region, const NpSpace& input_region) {
  if (region.shape.size() < 3 || input_region.shape.size() < 2) {
    throw std::invalid_argument("An NP split needs a region of width, height and channels.");
  }
  input_y = input_region.y;
  input_x = input_region.x;
  height = region.shape[1];
  width = region.shape[0];
  channels = region.shape[2];
  // The subtraction is unsigned, then cast, so a read origin a margin m above or left of the
  // region gives -m.
  offset_y = static_cast<int32_t>(input_region.y - region.y);
  offset_x = static_cast<int32_t>(input_region.x - region.x);
  input_height = input_region.shape[1];
  input_width = input_region.shape[0];
}

NpSplit::NpSplit(const Shape& input_shape, NpSpace region, const NpSpace& input_region, int kernel, int stride,
                 const PaddingParams& padding, uint32_t pool_size, uint8_t pool_stride,
                 const PaddingParams& pool_padding)
    : NpSplitInterface(region, input_region) {
  if (stride <= 0 || pool_stride == 0 || kernel <= 0 || input_shape.size() < 2) {
    throw std::invalid_argument("An NP split needs a positive kernel, stride and pooling stride.");
  }
  // kernel 3 gives 1, kernel 4 gives 2.
  const int64_t half = kernel / 2;
  // Example: top padding 1, region y 4, stride 2 give phase_y 1.
  phase_y = (padding.top + region.y) % static_cast<uint32_t>(stride);
  phase_x = (padding.left + region.x) % static_cast<uint32_t>(stride);
  const AxisOutputs rows = axis_outputs(region.y, height, input_shape[1], half, stride, padding.top, pool_size,
                                        pool_stride, pool_padding.top, pool_padding.bottom);
  const AxisOutputs columns = axis_outputs(region.x, width, input_shape[0], half, stride, padding.left, pool_size,
                                           pool_stride, pool_padding.left, pool_padding.right);
  out_y = rows.first;
  out_height = rows.count;
  out_x = columns.first;
  out_width = columns.count;
}

// Example: width 30 gives 32.
uint32_t NpSplit::icont_size() const { return round_up(width, 4); }

TransposedCnpSplit::TransposedCnpSplit(NpSpace region, const NpSpace& input_region)
    : NpSplitInterface(region, input_region) {
  // Example: region y 8 and height 16 give out_y 16 and out_height 32.
  out_y = 2 * region.y;
  out_x = 2 * region.x;
  out_height = 2 * height;
  out_width = 2 * width;
}

// Example: width 15 gives out_width 30 and 32 here.
uint32_t TransposedCnpSplit::icont_size() const { return round_up(out_width, 4); }

}  // namespace lumeq
