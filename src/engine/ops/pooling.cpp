#include "engine/ops/pooling.h"

#include <algorithm>
#include <string>

#include "engine/ops/int_math.h"

namespace lumeq {
namespace ops {
namespace {

const Dense& checked_input(const char* kernel, const std::shared_ptr<const Dense>& input) {
  if (!input) {
    detail::invalid(kernel, "input is null.");
  }
  input->check_type<int32_t>();
  detail::check_rank(kernel, "input", *input, 3);
  return *input;
}

void check_positive(const char* kernel, const char* name, int value) {
  if (value < 1) {
    detail::invalid(kernel, std::string(name) + " must be at least 1, got " +
                                std::to_string(value) + ".");
  }
}

void check_not_negative(const char* kernel, const char* name, int value) {
  if (value < 0) {
    detail::invalid(kernel, std::string(name) + " must not be negative, got " +
                                std::to_string(value) + ".");
  }
}

// The input range [first, last) one window covers along an axis.
struct Span {
  int64_t first, last;
};

Span window_span(int64_t index, int64_t stride, int64_t window, int64_t pad, int64_t size) {
  const int64_t start = index * stride - pad;
  return {std::max<int64_t>(start, 0), std::min<int64_t>(start + window, size)};
}

// sum[c] = saturate(sum[c] + x) over the pixels, in storage order.
LUMEQ_VECTOR_CLONES void sum_channels(const int32_t* x, uint64_t n, uint32_t channels, int64_t lo,
                                      int64_t hi, int32_t* __restrict sum) {
  for (uint64_t base = 0; base < n; base += channels) {
    const int32_t* __restrict pixel = x + base;
    for (uint32_t c = 0; c < channels; ++c) {
      sum[c] = static_cast<int32_t>(detail::clamp(int64_t{sum[c]} + pixel[c], lo, hi));
    }
  }
}

// One axis of the windows: `reach` is how many of the image's pixels the
// padded grid holds, fewer than the image when the padding after it is
// negative.
struct Window {
  int64_t size, stride, pad, reach;
};

int64_t reach_of(int64_t size, int pad_after) { return std::max<int64_t>(0, size + std::min(pad_after, 0)); }

// Every output keeps the maximum of the saturated pixels of its window; the
// output starts filled with `lo`.
LUMEQ_VECTOR_CLONES void max_windows(const int32_t* x, int64_t height, uint32_t channels, Window wx,
                                     Window wy, uint32_t out_width, uint32_t out_height, int32_t lo,
                                     int32_t hi, int32_t* out) {
  for (int64_t ox = 0; ox < out_width; ++ox) {
    const Span xs = window_span(ox, wx.stride, wx.size, wx.pad, wx.reach);
    for (int64_t oy = 0; oy < out_height; ++oy, out += channels) {
      const Span ys = window_span(oy, wy.stride, wy.size, wy.pad, wy.reach);
      int32_t* __restrict best = out;
      for (int64_t px = xs.first; px < xs.last; ++px) {
        for (int64_t py = ys.first; py < ys.last; ++py) {
          const int32_t* __restrict pixel = x + (px * height + py) * channels;
          for (uint32_t c = 0; c < channels; ++c) {
            const int32_t v = std::min(std::max(pixel[c], lo), hi);
            best[c] = std::max(best[c], v);
          }
        }
      }
    }
  }
}

// The windows holding pixel p along an axis: [first, last], empty when
// first > last. Window o starts at o * stride - pad.
struct Windows {
  int64_t first, last;
};

Windows windows_of(int64_t p, int64_t stride, int64_t window, int64_t pad, int64_t count) {
  const int64_t reach = p + pad;  // the pixel in the padded grid
  const int64_t after = reach - window + 1;  // windows starting at or after it hold it
  return {after <= 0 ? 0 : (after + stride - 1) / stride, std::min(reach / stride, count - 1)};
}

// Channels whose maximum over a window's rows stays in registers.
constexpr uint32_t kChannelBlock = 16;

// best[c] = max(best[c], rows[y * channels + c]) over y < count: a block of
// channels at a time, read and written once.
inline void max_of_rows(const int32_t* __restrict rows, int64_t count, uint32_t channels, int32_t* __restrict best) {
  uint32_t c = 0;
  for (; c + kChannelBlock <= channels; c += kChannelBlock) {
    int32_t v[kChannelBlock];
    for (uint32_t k = 0; k < kChannelBlock; ++k) v[k] = best[c + k];
    for (int64_t y = 0; y < count; ++y) {
      const int32_t* row = rows + y * channels + c;
      for (uint32_t k = 0; k < kChannelBlock; ++k) v[k] = std::max(v[k], row[k]);
    }
    for (uint32_t k = 0; k < kChannelBlock; ++k) best[c + k] = v[k];
  }
  for (; c < channels; ++c) {
    for (int64_t y = 0; y < count; ++y) best[c] = std::max(best[c], rows[y * channels + c]);
  }
}

// The column's pixels into the output columns [xs.first, xs.last], in one
// function for each instruction set: the loop over channels is short, and a
// call per pixel would cost as much as the maximum.
LUMEQ_WIDE_VECTOR_CLONES void pool_into(const MaxPoolGeometry& g, uint32_t channels, Windows xs,
                                        const int32_t* column, int32_t* out) {
  const uint64_t out_column = uint64_t{static_cast<uint32_t>(g.out_height)} * channels;
  for (int64_t ox = xs.first; ox <= xs.last; ++ox) {
    int32_t* best = out + ox * out_column;
    for (int64_t oy = 0; oy < g.out_height; ++oy, best += channels) {
      const Span ys = window_span(oy, g.stride_y, g.window_y, g.pad_top, g.in_height);
      max_of_rows(column + ys.first * channels, ys.last - ys.first, channels, best);
    }
  }
}

}  // namespace

bool windows_meet_image(const MaxPoolGeometry& g) {
  const auto meets = [](int64_t count, int64_t stride, int64_t window, int64_t pad, int64_t size) {
    for (int64_t o = 0; o < count; ++o) {
      const Span s = window_span(o, stride, window, pad, size);
      if (s.first >= s.last) return false;
    }
    return true;
  };
  return meets(g.out_width, g.stride_x, g.window_x, g.pad_left, g.in_width) &&
         meets(g.out_height, g.stride_y, g.window_y, g.pad_top, g.in_height);
}

void max_pool_column(const MaxPoolGeometry& g, uint32_t channels, int32_t x, const int32_t* column,
                     int32_t* out) {
  const Windows xs = windows_of(x, g.stride_x, g.window_x, g.pad_left, g.out_width);
  if (xs.first <= xs.last) {
    pool_into(g, channels, xs, column, out);
  }
}

std::shared_ptr<Dense> global_average_pooling(std::shared_ptr<const Dense> input, int bits) {
  const char* kernel = "global_average_pooling";
  const Dense& in = checked_input(kernel, input);
  detail::check_width(kernel, "bits", bits);
  const uint32_t channels = in.dimensions()[2];
  std::shared_ptr<Dense> result =
      Dense::shared(TensorType::int32, Shape{1, 1, channels}, Dense::Layout::RowMajor);
  sum_channels(detail::elements<int32_t>(in), in.size(), channels, detail::signed_min(bits),
               detail::signed_max(bits), detail::elements<int32_t>(*result));
  return result;
}

std::shared_ptr<const Dense> max_pooling(std::shared_ptr<const Dense> input, int8_t pooling_width,
                                         int8_t pooling_height, bool global_pooling,
                                         uint32_t out_width, uint32_t out_height,
                                         int8_t pooling_stride_x, int8_t pooling_stride_y,
                                         int pad_top, int pad_bottom, int pad_left, int pad_right,
                                         int bits) {
  const char* kernel = "max_pooling";
  if (input && pooling_width == 1 && pooling_height == 1 && !global_pooling &&
      pooling_stride_x == 1 && pooling_stride_y == 1 && pad_top == 0 && pad_bottom == 0 &&
      pad_left == 0 && pad_right == 0) {
    const Shape shape = input->dimensions();
    if (shape.size() == 3 && shape[0] == out_width && shape[1] == out_height) {
      return input;  // identity geometry: every output is its own input pixel
    }
  }
  const Dense& in = checked_input(kernel, input);
  const Shape shape = in.dimensions();
  const int64_t width = shape[0];
  const int64_t height = shape[1];
  const uint32_t channels = shape[2];
  std::shared_ptr<Dense> result = Dense::shared(
      TensorType::int32, Shape{out_width, out_height, channels}, Dense::Layout::RowMajor);
  const int64_t window_x = global_pooling ? width : pooling_width;
  const int64_t window_y = global_pooling ? height : pooling_height;
  if (!global_pooling) {
    check_positive(kernel, "pooling_width", pooling_width);
    check_positive(kernel, "pooling_height", pooling_height);
  }
  check_positive(kernel, "pooling_stride_x", pooling_stride_x);
  check_positive(kernel, "pooling_stride_y", pooling_stride_y);
  // Only the paddings before the image must not be negative: one after it
  // ends the padded grid early, and no window reads the columns (rows) it
  // leaves out. SameUpper windows of 1 or 2 give -1 there when they end
  // before an even map's last column or row (2-wide at stride 3 on 6).
  check_not_negative(kernel, "pad_top", pad_top);
  check_not_negative(kernel, "pad_left", pad_left);
  detail::check_width(kernel, "bits", bits);

  const int32_t lo = static_cast<int32_t>(detail::signed_min(bits));
  const int32_t hi = static_cast<int32_t>(detail::signed_max(bits));
  int32_t* out = detail::elements<int32_t>(*result);
  std::fill(out, out + result->size(), lo);
  max_windows(detail::elements<int32_t>(in), height, channels,
              {window_x, pooling_stride_x, pad_left, reach_of(width, pad_right)},
              {window_y, pooling_stride_y, pad_top, reach_of(height, pad_bottom)}, out_width,
              out_height, lo, hi, out);
  return result;
}

}  // namespace ops
}  // namespace lumeq
