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

class Image {
 public:
  Image(const Geometry& g, int32_t channels_even)
      : x_(make_axis(g.kernel_x, g.stride_x, g.pad_x, g.width, g.out_width)),
        y_(make_axis(g.kernel_y, g.stride_y, g.pad_y, g.height, g.out_height)),
        channels_(g.channels),
        channels_even_(channels_even),
        data_(new int16_t[static_cast<size_t>(int64_t{x_.length} * y_.length * channels_even)]) {}

  // Fills every kept position: input[x][y][c] converted by `value`, or the
  // padding row `pad` (channels_even values). Runs of consecutive input rows
  // are converted in one loop.
  template <class T, class Value>
  void fill(const T* input, int32_t height, const int16_t* pad, Value value) {
    std::vector<int64_t> rows(static_cast<size_t>(y_.length));
    for (int32_t r = 0; r < y_.length; ++r) rows[r] = y_.source(r);
    int16_t* dst = data_.get();
    const int64_t cp = channels_even_;
    for (int32_t q = 0; q < x_.length; ++q) {
      const int64_t x = x_.source(q);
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
        convert_rows(src, dst, end - r, value);
        dst += (end - r) * cp;
        r = end;
      }
    }
  }

  template <class T, class Value>
  void convert_rows(const T* src, int16_t* dst, int64_t n, Value value) const {
    const int64_t c_count = channels_;
    const int64_t cp = channels_even_;
    if (c_count == cp) {
      for (int64_t i = 0; i < n * cp; ++i) dst[i] = value(src[i]);
    } else if (c_count == 3) {
      for (int64_t i = 0; i < n; ++i) {
        dst[4 * i] = value(src[3 * i]);
        dst[4 * i + 1] = value(src[3 * i + 1]);
        dst[4 * i + 2] = value(src[3 * i + 2]);
        dst[4 * i + 3] = 0;
      }
    } else {
      for (int64_t i = 0; i < n; ++i) {
        for (int64_t c = 0; c < c_count; ++c) dst[i * cp + c] = value(src[i * c_count + c]);
        dst[i * cp + c_count] = 0;
      }
    }
  }

  pair_conv::Job job(const Geometry& g, const PackedFilters& f, int32_t* out,
                     bool accumulate) const {
    pair_conv::Job job;
    job.image = data_.get();
    job.column_stride = int64_t{y_.length} * channels_even_;
    job.step_x = x_.step;
    job.step_y = y_.step;
    job.channels = channels_even_;
    job.kernel_x = g.kernel_x;
    job.pairs_per_column = g.kernel_y * channels_even_ / 2;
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
  int32_t channels_even_;
  std::unique_ptr<int16_t[]> data_;  // every element written by fill
};

bool fits_int16(const int32_t* input, size_t count) {
  int32_t lo = 0;
  int32_t hi = 0;
  for (size_t i = 0; i < count; ++i) {
    lo = std::min(lo, input[i]);
    hi = std::max(hi, input[i]);
  }
  return lo >= std::numeric_limits<int16_t>::min() && hi <= std::numeric_limits<int16_t>::max();
}

}  // namespace

void convolve(const Geometry& g, const uint8_t* input, const uint8_t* pad_values,
              const PackedFilters& filters, int32_t* out) {
  Image image(g, filters.channels_even());
  std::vector<int16_t> pad(static_cast<size_t>(filters.channels_even()), 0);
  if (pad_values != nullptr) std::copy(pad_values, pad_values + g.channels, pad.begin());
  image.fill(input, g.height, pad.data(), [](uint8_t v) { return static_cast<int16_t>(v); });
  pair_conv::run(image.job(g, filters, out, false));
}

// Values beyond 16 bits are split as v = hi * 2^16 + lo with lo the signed low
// half; modulo 2^32 only hi's low 16 bits matter, so both halves are int16 and
// the result is conv(hi) * 2^16 + conv(lo), bit for bit the wrapped sum.
void convolve(const Geometry& g, const int32_t* input, const PackedFilters& filters,
              int32_t* out) {
  const std::vector<int16_t> zeros(static_cast<size_t>(filters.channels_even()), 0);
  Image image(g, filters.channels_even());
  const size_t count = size_t{static_cast<uint32_t>(g.width)} * g.height * g.channels;
  if (fits_int16(input, count)) {
    image.fill(input, g.height, zeros.data(), [](int32_t v) { return static_cast<int16_t>(v); });
    pair_conv::run(image.job(g, filters, out, false));
    return;
  }
  image.fill(input, g.height, zeros.data(), [](int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    const uint32_t low = static_cast<uint16_t>(u);
    const uint32_t high = (u - static_cast<uint32_t>(static_cast<int16_t>(low))) >> 16;
    return static_cast<int16_t>(static_cast<uint16_t>(high));
  });
  pair_conv::run(image.job(g, filters, out, false));
  const size_t outputs = size_t{static_cast<uint32_t>(g.out_width)} * g.out_height * filters.filters();
  for (size_t i = 0; i < outputs; ++i) {
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(out[i]) << 16);
  }
  image.fill(input, g.height, zeros.data(),
             [](int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); });
  pair_conv::run(image.job(g, filters, out, true));
}

}  // namespace gather_conv
}  // namespace ops
}  // namespace lumeq
