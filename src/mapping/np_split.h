// How a convolution is cut between neural processors: the cut of one
// dimension, the part counts tried, and the geometry an NP derives from its
// part of the layer input.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "mapping/np_space.h"
#include "model/shape.h"

namespace lumeq {

// Padding before and after along the height, then along the width.
struct PaddingParams {
  uint32_t top = 0;
  uint32_t bottom = 0;
  uint32_t left = 0;
  uint32_t right = 0;
};

// One cut of one dimension: `count` parts of `size` (the last holds the
// rest) of a dimension of `total`, no part above `max`, parts multiples of
// `granularity`. A cut with `count` or `size` 0 is invalid.
struct Split {
  uint32_t count = 0;
  uint32_t size = 0;
  uint32_t total = 0;
  uint32_t max = 0;
  uint32_t granularity = 0;

  Split() = default;
  // The fewest parts of at most `max`; all fields 0 when `max` is below
  // `granularity` (or 0 while the dimension is not empty).
  Split(uint32_t total, uint32_t max, uint32_t granularity);

  bool valid() const { return count != 0 && size != 0; }
  // The size of the last part.
  uint32_t last_size() const { return total - (count - 1) * size; }

  bool operator==(const Split& o) const {
    return count == o.count && size == o.size && total == o.total && max == o.max && granularity == o.granularity;
  }
};

// A number of parts along width, height and filters; ordered
// lexicographically in that order.
struct SplitsNumChunks {
  uint32_t width_chunks = 0;
  uint32_t height_chunks = 0;
  uint32_t filter_chunks = 0;

  bool operator<(const SplitsNumChunks& o) const;
  bool operator==(const SplitsNumChunks& o) const {
    return width_chunks == o.width_chunks && height_chunks == o.height_chunks && filter_chunks == o.filter_chunks;
  }

  // The triples of factors of n, each sorted ascending.
  static std::set<SplitsNumChunks> factor_triplets(uint32_t n);
  // Every ordering of every triple of n, in descending order: among cuts
  // of n parts, more width parts are tried first, then more height parts.
  static std::vector<SplitsNumChunks> get_splits_number(uint32_t n);
};

// The pairs (larger, smaller) of factors of n.
std::set<std::pair<uint32_t, uint32_t>> factor_pairs(uint32_t n);

// The split geometry of one NP.
class NpSplitInterface {
 public:
  // Width of a row of the NP's input memory, in pixels.
  virtual uint32_t icont_size() const = 0;

  uint32_t input_y = 0;  // origin of the region the NP reads
  uint32_t input_x = 0;
  uint32_t height = 0;  // of the region, margins excluded
  uint32_t width = 0;
  uint32_t channels = 0;
  uint32_t phase_y = 0;  // position of the region's origin within the stride
  uint32_t phase_x = 0;
  int32_t offset_y = 0;  // read origin minus region origin: 0 or minus a margin
  int32_t offset_x = 0;
  uint32_t input_height = 0;  // of the read region
  uint32_t input_width = 0;
  uint32_t out_y = 0;  // first output row and column produced, after pooling
  uint32_t out_x = 0;
  uint32_t out_height = 0;  // output rows and columns produced
  uint32_t out_width = 0;

 protected:
  NpSplitInterface(const NpSpace& region, const NpSpace& input_region);
  // Not deleted through this interface.
  ~NpSplitInterface() = default;
  NpSplitInterface(const NpSplitInterface&) = default;
  NpSplitInterface& operator=(const NpSplitInterface&) = default;
};

// The geometry of an NP computing a part of an ordinary convolution: the
// outputs whose kernel centre falls inside its region, then pooled.
class NpSplit final : public NpSplitInterface {
 public:
  // Throws std::invalid_argument for a stride or pooling stride of 0 or a
  // region without three dimensions.
  NpSplit(const Shape& input_shape, NpSpace region, const NpSpace& input_region, int kernel, int stride,
          const PaddingParams& padding, uint32_t pool_size, uint8_t pool_stride, const PaddingParams& pool_padding);

  // `width` rounded up to a multiple of 4.
  uint32_t icont_size() const override;
};

// The geometry of an NP computing a part of a stride-2 transposed
// convolution: twice its region.
class TransposedCnpSplit final : public NpSplitInterface {
 public:
  TransposedCnpSplit(NpSpace region, const NpSpace& input_region);

  // `out_width` rounded up to a multiple of 4.
  uint32_t icont_size() const override;
};

}  // namespace lumeq
