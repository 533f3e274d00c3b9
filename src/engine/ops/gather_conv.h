// Gather form of the strided 2-D convolutions: every output value is the dot
// product of its padded window with a filter. The event-driven convolutions,
// the pointwise convolution and the input convolution all reduce to it.
// Internal header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/ops/pair_conv.h"

namespace lumeq {
namespace ops {
namespace gather_conv {

// out[ox][oy][f] = sum over kx, ky, c of
//   P[stride_x*ox + kx][stride_y*oy + ky][c] * filter(kx, ky, c, f)
// where P is the (width, height, channels) image placed at (pad_x, pad_y) and
// surrounded by padding (zero, or a value per channel). Sums wrap modulo 2^32.
struct Geometry {
  int32_t width;
  int32_t height;
  int32_t channels;
  int32_t kernel_x;
  int32_t kernel_y;
  int32_t stride_x;  // at least 1
  int32_t stride_y;  // at least 1
  int32_t pad_x;     // at least 0
  int32_t pad_y;     // at least 0
  int32_t out_width;
  int32_t out_height;
};

// Values per image row position in the pair engine's image: the channels, one
// more when needed so that every window starts on a pair (an odd count works
// when the window step along y times the channels is even).
inline int32_t row_channels(const Geometry& g) {
  const int32_t step_y = g.stride_y < g.kernel_y ? g.stride_y : g.kernel_y;
  return g.channels % 2 == 0 || (int64_t{step_y} * g.channels) % 2 == 0 ? g.channels
                                                                        : g.channels + 1;
}

// Filters per row of packed weights: a multiple of 16, and an odd one from
// 128 filters on. The kernels read a block of filters down the rows, one row
// per group: rows a multiple of 128 bytes apart would all fall in a few sets
// of the first-level cache and evict each other before the next block of
// pixels reads them again.
inline int32_t padded_filters(int32_t filters) {
  const int32_t sixteens = (filters + 15) / 16;
  return 16 * (sixteens >= 8 && sixteens % 2 == 0 ? sixteens + 1 : sixteens);
}

// Filters laid out for the pair engine: with cp = row_channels and
// k = ky*cp + c, [kx][k/2][f][k%2]; positions past kernel_y*cp are zero.
// Also for the byte engine: with k = ky*channels + c, int8 quads
// [kx][k/4][f][k%4], and the sum of every filter's weights.
class PackedFilters {
 public:
  // `filter(kx, ky, c, f)` returns the weight that meets P[..+kx][..+ky][c].
  template <class Filter>
  PackedFilters(const Geometry& g, int32_t filters, Filter filter);

  int32_t filters() const { return filters_; }
  int32_t filters_padded() const { return filters_padded_; }
  int32_t row_channels() const { return row_channels_; }
  const int16_t* data() const { return data_.data(); }
  int32_t quads_per_column() const { return quads_per_column_; }
  const int8_t* quads() const { return quads_.data(); }
  // filters_padded sums, modulo 2^32.
  const uint32_t* sums() const { return sums_.data(); }

 private:
  int32_t filters_;
  int32_t filters_padded_;
  int32_t row_channels_;
  int32_t quads_per_column_;
  std::vector<int16_t> data_;
  std::vector<int8_t> quads_;
  std::vector<uint32_t> sums_;
};

// What one pass over an input tells the convolutions: how many of its
// values are not zero, the smallest and the largest.
struct ValueStats {
  uint64_t nonzero;
  int32_t lo, hi;
};
// Of n >= 1 values.
ValueStats value_stats(const uint8_t* input, uint64_t n);
ValueStats value_stats(const int32_t* input, uint64_t n);

// Runs the convolution into `out` (out_width * out_height * filters int32).
// `pad_values` (one per channel) fills the padding; null means zeros.
// `stats`, when the caller has them, are those of the whole input (they
// spare a pass over it). With a `sink`, `out` holds one column (out_height *
// filters) and every column goes to the sink as pair_conv::ColumnSink says,
// unless the kernel variant applies `fold` (the same post-processing,
// folded; may be null) in its registers.
void convolve(const Geometry& g, const uint8_t* input, const uint8_t* pad_values,
              const PackedFilters& filters, int32_t* out, const ValueStats* stats = nullptr,
              const pair_conv::ColumnSink* sink = nullptr, const pair_conv::Fold* fold = nullptr);
void convolve(const Geometry& g, const int32_t* input, const PackedFilters& filters, int32_t* out,
              const ValueStats* stats = nullptr, const pair_conv::ColumnSink* sink = nullptr,
              const pair_conv::Fold* fold = nullptr);

template <class Filter>
PackedFilters::PackedFilters(const Geometry& g, int32_t filters, Filter filter)
    : filters_(filters),
      filters_padded_(padded_filters(filters)),
      row_channels_(gather_conv::row_channels(g)),
      quads_per_column_(static_cast<int32_t>((int64_t{g.kernel_y} * g.channels + 3) / 4)) {
  const int64_t row = int64_t{filters_padded_} * 2;
  const int64_t rows_per_column = (int64_t{g.kernel_y} * row_channels_ + 1) / 2;
  const int64_t quad_row = int64_t{filters_padded_} * 4;
  data_.assign(static_cast<size_t>(g.kernel_x * rows_per_column * row), 0);
  quads_.assign(static_cast<size_t>(g.kernel_x * quads_per_column_ * quad_row), 0);
  sums_.assign(static_cast<size_t>(filters_padded_), 0);
  for (int32_t kx = 0; kx < g.kernel_x; ++kx) {
    for (int32_t ky = 0; ky < g.kernel_y; ++ky) {
      for (int32_t c = 0; c < g.channels; ++c) {
        const int64_t k = int64_t{ky} * row_channels_ + c;
        int16_t* dst = data_.data() + (kx * rows_per_column + k / 2) * row + (k % 2);
        const int64_t q = int64_t{ky} * g.channels + c;
        int8_t* quad = quads_.data() + (kx * quads_per_column_ + q / 4) * quad_row + (q % 4);
        for (int32_t f = 0; f < filters; ++f) {
          const int8_t w = static_cast<int8_t>(filter(kx, ky, c, f));
          dst[2 * f] = w;
          quad[4 * f] = w;
          sums_[f] += static_cast<uint32_t>(int32_t{w});
        }
      }
    }
  }
}

}  // namespace gather_conv
}  // namespace ops
}  // namespace lumeq
