#include "engine/ops/gather_conv.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "engine/ops/int_math.h"
#include "engine/ops/pair_conv.h"
#include "engine/ops/scratch.h"

namespace lumeq {
namespace ops {
namespace gather_conv {
namespace {

// The padded image keeps only the positions some window reads: with a stride
// above the kernel, window k of output o sits at o*kernel + k instead of
// o*stride + k, so unread gaps take no memory.
struct ImageAxis {
  int32_t step;    // image positions between two outputs
  int32_t length;  // image positions kept
  int32_t kernel;
  int32_t stride;
  int32_t pad;
  int32_t extent;  // input positions
  // Input coordinate of kept position q, or -1 in the padding.
  int64_t source(int32_t q) const {
    const int64_t padded =
        stride <= kernel ? q : int64_t{q / kernel} * stride + q % kernel;
    const int64_t x = padded - pad;
    return x >= 0 && x < extent ? x : -1;
  }
};

ImageAxis make_axis(int32_t kernel, int32_t stride, int32_t pad, int32_t extent, int32_t outputs) {
  const int32_t step = std::min(stride, kernel);
  const int64_t length = int64_t{step} * (outputs - 1) + kernel;
  if (length > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("convolution: the windows span more than 2^31 positions");
  }
  return {step, static_cast<int32_t>(length), kernel, stride, pad, extent};
}

// What of an input value goes into the int16 image: bytes and words that fit
// whole, or the high or the low signed half of a word (see run_words).
enum class Part { whole, high, low };

inline int16_t to_int16(uint8_t v, Part) { return static_cast<int16_t>(v); }
inline int16_t to_int16(int32_t v, Part part) {
  const uint32_t u = static_cast<uint32_t>(v);
  const int16_t low = static_cast<int16_t>(static_cast<uint16_t>(u));
  switch (part) {
    case Part::whole:
    case Part::low: return low;
    case Part::high: break;
  }
  const uint32_t high = (u - static_cast<uint32_t>(static_cast<int32_t>(low))) >> 16;
  return static_cast<int16_t>(static_cast<uint16_t>(high));
}

// Non-zero when v does not fit 16 bits: v + 2^15, taken unsigned, is 2^16
// or more.
inline uint32_t beyond_int16(uint8_t) { return 0; }
inline uint32_t beyond_int16(int32_t v) { return (static_cast<uint32_t>(v) + 32768u) >> 16; }

// Runs of values, vectorised for the processor at hand; returns the OR of
// beyond_int16 over the run.
template <class T>
__attribute__((always_inline)) inline uint32_t run_to_int16(const T* src, int16_t* dst, int64_t n,
                                                            Part part) {
  uint32_t beyond = 0;
  if (part == Part::high) {
    for (int64_t i = 0; i < n; ++i) dst[i] = to_int16(src[i], Part::high);
  } else {
    for (int64_t i = 0; i < n; ++i) {
      dst[i] = to_int16(src[i], Part::low);
      beyond |= beyond_int16(src[i]);
    }
  }
  return beyond;
}
LUMEQ_TARGET_CLONES("avx2", "default") uint32_t convert_run(const uint8_t* src, int16_t* dst,
                                                             int64_t n, Part part) {
  return run_to_int16(src, dst, n, part);
}
LUMEQ_TARGET_CLONES("avx2", "default") uint32_t convert_run(const int32_t* src, int16_t* dst,
                                                             int64_t n, Part part) {
  return run_to_int16(src, dst, n, part);
}

// Values per row of the int16 image from runs of input rows: `part` of each
// value, channels padded with zeros to `cp`. Returns the OR of beyond_int16.
template <class T>
uint32_t convert_rows(const T* src, int16_t* dst, int64_t n, int64_t c_count, int64_t cp,
                      Part part) {
  if (c_count == cp) return convert_run(src, dst, n * cp, part);
  uint32_t beyond = 0;
  for (int64_t i = 0; i < n * c_count; ++i) beyond |= beyond_int16(src[i]);
  if (c_count == 3 && cp == 4) {  // colour images
    for (int64_t i = 0; i < n; ++i) {
      dst[4 * i] = to_int16(src[3 * i], part);
      dst[4 * i + 1] = to_int16(src[3 * i + 1], part);
      dst[4 * i + 2] = to_int16(src[3 * i + 2], part);
      dst[4 * i + 3] = 0;
    }
  } else {
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t c = 0; c < c_count; ++c) dst[i * cp + c] = to_int16(src[i * c_count + c], part);
      for (int64_t c = c_count; c < cp; ++c) dst[i * cp + c] = 0;
    }
  }
  return beyond;
}

// The byte image's values: v + offset, taken modulo 2^8.
LUMEQ_VECTOR_CLONES void offset_bytes(const int32_t* src, uint8_t* dst, int64_t n,
                                      uint32_t offset) {
  for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(static_cast<uint32_t>(src[i]) + offset);
}
LUMEQ_VECTOR_CLONES void offset_bytes(const uint8_t* src, uint8_t* dst, int64_t n,
                                      uint32_t offset) {
  for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(src[i] + offset);
}

// The count of non-zero values is kept, a block at a time, in lanes as
// narrow as the values' own (16 bits for bytes): a 64-bit count would make
// the vectorised loop widen every value to 64 bits first.
template <class T>
struct StatsCount {
  using type = uint32_t;
};
template <>
struct StatsCount<uint8_t> {
  using type = uint16_t;
};

template <class T>
__attribute__((always_inline)) inline ValueStats stats_of(const T* src, uint64_t n) {
  using Count = typename StatsCount<T>::type;
  constexpr uint64_t kBlock = std::numeric_limits<Count>::max();
  T a = src[0], b = src[0];
  uint64_t nonzero = 0;
  for (uint64_t base = 0; base < n; base += kBlock) {
    const uint64_t end = n - base < kBlock ? n : base + kBlock;
    Count count = 0;
    for (uint64_t i = base; i < end; ++i) {
      a = src[i] < a ? src[i] : a;
      b = src[i] > b ? src[i] : b;
      count = static_cast<Count>(count + (src[i] != 0));
    }
    nonzero += count;
  }
  return {nonzero, a, b};
}

// The padded image of the pair engine (Value int16) or of the byte engine
// (Value uint8), column by column.
template <class Value>
class Image {
 public:
  // Columns are padded to an even length and the image ends with one spare
  // group: the last group of a window may read up to three values past it
  // (their weights are zero).
  Image(const Geometry& g, int32_t row_channels)
      : x_(make_axis(g.kernel_x, g.stride_x, g.pad_x, g.width, g.out_width)),
        y_(make_axis(g.kernel_y, g.stride_y, g.pad_y, g.height, g.out_height)),
        row_channels_(row_channels),
        column_stride_((int64_t{y_.length} * row_channels + 1) / 2 * 2),
        data_(static_cast<size_t>(x_.length * column_stride_ + kSpare)),
        runs_(static_cast<size_t>(y_.length)) {}

  // Fills every kept position: `convert(src, dst, rows)` turns runs of
  // consecutive input rows into image rows, `pad` (row_channels values)
  // fills the padding.
  template <class T, class Convert>
  void fill(const T* input, int32_t height, int32_t channels, const Value* pad, Convert convert) {
    size_t count = 0;
    for (int32_t r = 0; r < y_.length; ++r) {
      const int64_t source = y_.source(r);
      Run* last = count ? &runs_[count - 1] : nullptr;
      if (last && (source < 0 ? last->source < 0 : last->source >= 0 && last->source + last->length == source)) {
        ++last->length;
      } else {
        runs_[count++] = {source, 1};
      }
    }
    const int64_t cp = row_channels_;
    for (int32_t q = 0; q < x_.length; ++q) {
      const int64_t x = x_.source(q);
      Value* dst = data_.data() + q * column_stride_;
      if (column_stride_ > y_.length * cp) dst[column_stride_ - 1] = 0;
      for (size_t i = 0; i < count; ++i) {
        const Run& run = runs_[i];
        if (x < 0 || run.source < 0) {
          for (int32_t r = 0; r < run.length; ++r, dst += cp) std::memcpy(dst, pad, sizeof(Value) * cp);
          continue;
        }
        convert(input + (x * height + run.source) * channels, dst, int64_t{run.length});
        dst += run.length * cp;
      }
    }
    std::fill(data_.data() + x_.length * column_stride_,
              data_.data() + x_.length * column_stride_ + kSpare, Value{0});
  }

  int32_t channels() const { return row_channels_; }

  template <class Weight>
  pair_conv::BasicJob<Value, Weight> job(const Geometry& g, const Weight* filters,
                                         int32_t groups_per_column, const PackedFilters& f,
                                         int32_t* out) const {
    pair_conv::BasicJob<Value, Weight> job;
    job.image = data_.data();
    job.column_stride = column_stride_;
    job.step_x = x_.step;
    job.step_y = y_.step;
    job.channels = row_channels_;
    job.kernel_x = g.kernel_x;
    job.groups_per_column = groups_per_column;
    job.filters = filters;
    job.filters_padded = f.filters_padded();
    job.filter_count = f.filters();
    job.out_width = g.out_width;
    job.out_height = g.out_height;
    job.out = out;
    job.accumulate = false;
    job.bias = nullptr;
    job.sum_groups = 1;
    return job;
  }

 private:
  // The kept rows as runs of consecutive input rows or of padding, the same
  // in every column.
  struct Run {
    int64_t source;  // first input row, or -1 for padding
    int32_t length;
  };

  static constexpr int64_t kSpare = 4;
  ImageAxis x_;
  ImageAxis y_;
  int32_t row_channels_;
  int64_t column_stride_;
  Scratch<Value> data_;  // every element written by fill
  Scratch<Run> runs_;    // at most one per kept row
};

using PairImage = Image<int16_t>;

pair_conv::Job pair_job(const PairImage& image, const Geometry& g, const PackedFilters& f,
                        int32_t* out, bool accumulate, const pair_conv::ColumnSink* sink = nullptr,
                        const pair_conv::Fold* fold = nullptr) {
  pair_conv::Job job =
      image.job(g, f.data(), static_cast<int32_t>((int64_t{g.kernel_y} * f.row_channels() + 1) / 2),
                f, out);
  job.accumulate = accumulate;
  job.sink = sink;
  job.fold = sink != nullptr ? fold : nullptr;
  return job;
}

template <class T>
void fill_pairs(PairImage& image, const Geometry& g, const T* input, const int16_t* pad,
                Part part, uint32_t* beyond) {
  const int64_t cp = image.channels();
  image.fill(input, g.height, g.channels, pad, [&](const T* src, int16_t* dst, int64_t rows) {
    *beyond |= convert_rows(src, dst, rows, g.channels, cp, part);
  });
}

// Whether some window reaches past the input on some side.
bool reads_padding(const Geometry& g) {
  const auto beyond = [](int32_t pad, int32_t outputs, int32_t stride, int32_t kernel,
                         int32_t extent) {
    return pad > 0 || int64_t{outputs - 1} * stride + kernel > extent;
  };
  return beyond(g.pad_x, g.out_width, g.stride_x, g.kernel_x, g.width) ||
         beyond(g.pad_y, g.out_height, g.stride_y, g.kernel_y, g.height);
}

// The byte engine, when every value the windows read (input and padding)
// lies in [lo, lo + quad_value_limit]: it convolves v - lo and starts every
// sum at lo times the filter's weight sum, which is exact modulo 2^32.
template <class T>
bool try_quads(const Geometry& g, const T* input, const uint8_t* pad_values,
               const PackedFilters& f, int32_t* out, const ValueStats* stats,
               const pair_conv::ColumnSink* sink, const pair_conv::Fold* fold) {
  const uint64_t count = uint64_t{static_cast<uint32_t>(g.width)} * g.height * g.channels;
  const pair_conv::Isa isa = pair_conv::active_isa();
  const int limit = pair_conv::quad_value_limit(isa);
  // Bytes fit the VNNI form whatever they are: no scan then, hi - lo is at
  // most 255.
  const bool scan = limit < 255 || !std::is_same<T, uint8_t>::value;
  int32_t lo = 0, hi = 255;
  if (scan) {
    const ValueStats span = stats != nullptr ? *stats : value_stats(input, count);
    lo = span.lo;
    hi = span.hi;
    const int32_t padded_channels = reads_padding(g) ? g.channels : 0;
    for (int32_t c = 0; c < padded_channels; ++c) {
      const int32_t pad = pad_values != nullptr ? pad_values[c] : 0;
      lo = std::min(lo, pad);
      hi = std::max(hi, pad);
    }
    if (int64_t{hi} - lo > limit) return false;
  }
  const uint32_t offset = 0u - static_cast<uint32_t>(lo);
  Image<uint8_t> image(g, g.channels);
  Scratch<uint8_t> pad(static_cast<size_t>(g.channels));
  for (int32_t c = 0; c < g.channels; ++c) {
    pad[c] = static_cast<uint8_t>((pad_values != nullptr ? pad_values[c] : 0u) + offset);
  }
  image.fill(input, g.height, g.channels, pad.data(), [&](const T* src, uint8_t* dst, int64_t rows) {
    offset_bytes(src, dst, rows * g.channels, offset);
  });
  Scratch<int32_t> start(static_cast<size_t>(f.filters_padded()));
  for (size_t i = 0; i < start.size(); ++i) {
    start[i] = static_cast<int32_t>(static_cast<uint32_t>(lo) * f.sums()[i]);
  }
  pair_conv::QuadJob job = image.job(g, f.quads(), f.quads_per_column(), f, out);
  job.bias = start.data();
  job.sum_groups = pair_conv::sum_groups_for(hi - lo);
  job.sink = sink;
  job.fold = sink != nullptr ? fold : nullptr;
  pair_conv::run(job, isa);
  return true;
}

// Runs `pass(accumulate, out, sink)` over an int32 input. Values beyond 16
// bits are split as v = hi * 2^16 + lo with lo the signed low half; modulo
// 2^32 only hi's low 16 bits matter, so both halves are int16 and the result
// is conv(hi) * 2^16 + conv(lo), bit for bit the wrapped sum. The two passes
// need the whole result: a sink then gets its columns after them.
template <class Pass>
void run_words(PairImage& image, const Geometry& g, const int32_t* input, size_t out_channels,
               int32_t* out, const pair_conv::ColumnSink* sink, Pass pass) {
  Scratch<int16_t> zeros(static_cast<size_t>(image.channels()));
  std::fill(zeros.begin(), zeros.end(), int16_t{0});
  uint32_t beyond = 0;
  fill_pairs(image, g, input, zeros.data(), Part::whole, &beyond);
  if (beyond == 0) {
    pass(false, out, sink);
    return;
  }
  const size_t column = size_t{static_cast<uint32_t>(g.out_height)} * out_channels;
  const size_t outputs = size_t{static_cast<uint32_t>(g.out_width)} * column;
  Scratch<int32_t> whole(sink != nullptr ? outputs : 0);
  int32_t* all = sink != nullptr ? whole.data() : out;
  fill_pairs(image, g, input, zeros.data(), Part::high, &beyond);
  pass(false, all, nullptr);
  for (size_t i = 0; i < outputs; ++i) {
    all[i] = static_cast<int32_t>(static_cast<uint32_t>(all[i]) << 16);
  }
  fill_pairs(image, g, input, zeros.data(), Part::low, &beyond);
  pass(true, all, nullptr);
  for (int32_t ox = 0; sink != nullptr && ox < g.out_width; ++ox) sink->take(ox, all + ox * column);
}

}  // namespace

LUMEQ_WIDE_VECTOR_CLONES ValueStats value_stats(const uint8_t* input, uint64_t n) {
  return stats_of(input, n);
}
LUMEQ_WIDE_VECTOR_CLONES ValueStats value_stats(const int32_t* input, uint64_t n) {
  return stats_of(input, n);
}

void convolve(const Geometry& g, const uint8_t* input, const uint8_t* pad_values,
              const PackedFilters& filters, int32_t* out, const ValueStats* stats,
              const pair_conv::ColumnSink* sink, const pair_conv::Fold* fold) {
  if (try_quads(g, input, pad_values, filters, out, stats, sink, fold)) return;
  PairImage image(g, filters.row_channels());
  Scratch<int16_t> pad(static_cast<size_t>(filters.row_channels()));
  std::fill(pad.begin(), pad.end(), int16_t{0});
  if (pad_values != nullptr) std::copy(pad_values, pad_values + g.channels, pad.begin());
  uint32_t beyond = 0;
  fill_pairs(image, g, input, pad.data(), Part::whole, &beyond);
  pair_conv::run(pair_job(image, g, filters, out, false, sink, fold));
}

void convolve(const Geometry& g, const int32_t* input, const PackedFilters& filters,
              int32_t* out, const ValueStats* stats, const pair_conv::ColumnSink* sink,
              const pair_conv::Fold* fold) {
  if (try_quads(g, input, nullptr, filters, out, stats, sink, fold)) return;
  PairImage image(g, filters.row_channels());
  run_words(image, g, input, size_t{static_cast<uint32_t>(filters.filters())}, out, sink,
            [&](bool accumulate, int32_t* to, const pair_conv::ColumnSink* columns) {
              pair_conv::run(pair_job(image, g, filters, to, accumulate, columns, fold));
            });
}

}  // namespace gather_conv
}  // namespace ops
}  // namespace lumeq
