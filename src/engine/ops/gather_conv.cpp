#include "engine/ops/gather_conv.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "engine/ops/pair_conv.h"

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
__attribute__((target_clones("avx2", "default"))) uint32_t convert_run(const uint8_t* src,
                                                                        int16_t* dst, int64_t n,
                                                                        Part part) {
  return run_to_int16(src, dst, n, part);
}
__attribute__((target_clones("avx2", "default"))) uint32_t convert_run(const int32_t* src,
                                                                        int16_t* dst, int64_t n,
                                                                        Part part) {
  return run_to_int16(src, dst, n, part);
}

class Image {
 public:
  // Columns are padded to an even length and the image ends with one spare
  // pair: the last pair of a window may read one value past it (its weight
  // is zero).
  Image(const Geometry& g, int32_t row_channels)
      : x_(make_axis(g.kernel_x, g.stride_x, g.pad_x, g.width, g.out_width)),
        y_(make_axis(g.kernel_y, g.stride_y, g.pad_y, g.height, g.out_height)),
        channels_(g.channels),
        row_channels_(row_channels),
        column_stride_((int64_t{y_.length} * row_channels + 1) / 2 * 2),
        data_(new int16_t[static_cast<size_t>(x_.length * column_stride_ + 2)]) {}

  // Fills every kept position: `part` of input[x][y][c], or the padding row
  // `pad` (row_channels values). Runs of consecutive input rows are
  // converted in one loop. With Part::whole, returns whether every value
  // read fitted 16 bits.
  template <class T>
  bool fill(const T* input, int32_t height, const int16_t* pad, Part part) {
    uint32_t beyond = 0;
    std::vector<int64_t> rows(static_cast<size_t>(y_.length));
    for (int32_t r = 0; r < y_.length; ++r) rows[r] = y_.source(r);
    const int64_t cp = row_channels_;
    for (int32_t q = 0; q < x_.length; ++q) {
      const int64_t x = x_.source(q);
      int16_t* dst = data_.get() + q * column_stride_;
      if (column_stride_ > y_.length * cp) dst[column_stride_ - 1] = 0;
      for (int32_t r = 0; r < y_.length;) {
        if (x < 0 || rows[r] < 0) {
          std::memcpy(dst, pad, sizeof(int16_t) * cp);
          dst += cp;
          ++r;
          continue;
        }
        int32_t end = r + 1;
        while (end < y_.length && rows[end] == rows[end - 1] + 1) ++end;
        const T* src = input + (x * height + rows[r]) * channels_;
        beyond |= convert_rows(src, dst, end - r, part);
        dst += (end - r) * cp;
        r = end;
      }
    }
    data_[x_.length * column_stride_] = data_[x_.length * column_stride_ + 1] = 0;
    return beyond == 0;
  }

  template <class T>
  uint32_t convert_rows(const T* src, int16_t* dst, int64_t n, Part part) const {
    const int64_t c_count = channels_;
    const int64_t cp = row_channels_;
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

  const int16_t* data() const { return data_.get(); }
  int64_t column_stride() const { return column_stride_; }
  int32_t step_x() const { return x_.step; }
  int32_t step_y() const { return y_.step; }
  int32_t channels() const { return row_channels_; }

  pair_conv::Job job(const Geometry& g, const PackedFilters& f, int32_t* out,
                     bool accumulate) const {
    pair_conv::Job job;
    job.image = data_.get();
    job.column_stride = column_stride_;
    job.step_x = x_.step;
    job.step_y = y_.step;
    job.channels = row_channels_;
    job.kernel_x = g.kernel_x;
    job.pairs_per_column = (g.kernel_y * row_channels_ + 1) / 2;
    job.filters = f.data();
    job.filters_padded = f.filters_padded();
    job.filter_count = f.filters();
    job.out_width = g.out_width;
    job.out_height = g.out_height;
    job.out = out;
    job.accumulate = accumulate;
    return job;
  }

 private:
  ImageAxis x_;
  ImageAxis y_;
  int32_t channels_;
  int32_t row_channels_;
  int64_t column_stride_;
  std::unique_ptr<int16_t[]> data_;  // every element written by fill
};

// Runs `pass` over an int32 input. Values beyond 16 bits are split as
// v = hi * 2^16 + lo with lo the signed low half; modulo 2^32 only hi's low 16
// bits matter, so both halves are int16 and the result is
// conv(hi) * 2^16 + conv(lo), bit for bit the wrapped sum.
template <class Pass>
void run_words(Image& image, const Geometry& g, const int32_t* input, size_t out_channels,
               int32_t* out, Pass pass) {
  const std::vector<int16_t> zeros(static_cast<size_t>(image.channels()), 0);
  if (image.fill(input, g.height, zeros.data(), Part::whole)) {
    pass(false);
    return;
  }
  image.fill(input, g.height, zeros.data(), Part::high);
  pass(false);
  const size_t outputs = size_t{static_cast<uint32_t>(g.out_width)} * g.out_height * out_channels;
  for (size_t i = 0; i < outputs; ++i) {
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(out[i]) << 16);
  }
  image.fill(input, g.height, zeros.data(), Part::low);
  pass(true);
}

}  // namespace

void convolve(const Geometry& g, const uint8_t* input, const uint8_t* pad_values,
              const PackedFilters& filters, int32_t* out) {
  Image image(g, filters.row_channels());
  std::vector<int16_t> pad(static_cast<size_t>(filters.row_channels()), 0);
  if (pad_values != nullptr) std::copy(pad_values, pad_values + g.channels, pad.begin());
  image.fill(input, g.height, pad.data(), Part::whole);
  pair_conv::run(image.job(g, filters, out, false));
}

void convolve(const Geometry& g, const int32_t* input, const PackedFilters& filters,
              int32_t* out) {
  Image image(g, filters.row_channels());
  run_words(image, g, input, size_t{static_cast<uint32_t>(filters.filters())}, out,
            [&](bool accumulate) { pair_conv::run(image.job(g, filters, out, accumulate)); });
}

}  // namespace gather_conv
}  // namespace ops
}  // namespace lumeq
