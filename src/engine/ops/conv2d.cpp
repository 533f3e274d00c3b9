#include "engine/ops/conv2d.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <vector>

#include "engine/ops/conv_operands.h"
#include "engine/ops/gather_conv.h"
#include "engine/ops/kernel_checks.h"

namespace lumeq {
namespace ops {
namespace {

using conv_operands::InputDims;
using conv_operands::WeightView;
using kernel_checks::require;

std::shared_ptr<Dense> make_output(uint32_t width, uint32_t height, uint32_t channels) {
  return Dense::create(TensorType::int32, Shape{width, height, channels}, Dense::Layout::RowMajor);
}

void require_small(const WeightView& w, const char* kernel) {
  const uint32_t max = std::numeric_limits<int32_t>::max();
  require(w.kx <= max && w.ky <= max && w.c <= max && w.f <= max, kernel,
          "weight dimensions must be below 2^31");
}

template <class T>
bool all_zero(const T* data, uint64_t count) {
  return std::all_of(data, data + count, [](T v) { return v == 0; });
}

gather_conv::Geometry geometry(const InputDims& in, const WeightView& w, int stride_x,
                               int stride_y, int pad_x, int pad_y, uint32_t out_width,
                               uint32_t out_height) {
  return {in.width,  in.height, in.channels,
          static_cast<int32_t>(w.kx), static_cast<int32_t>(w.ky),
          stride_x, stride_y, pad_x, pad_y,
          static_cast<int32_t>(out_width), static_cast<int32_t>(out_height)};
}

// The event-driven kernel applies the stored weights rotated by 180 degrees.
gather_conv::PackedFilters rotated_filters(const gather_conv::Geometry& g, const WeightView& w,
                                           const int8_t* weights) {
  return gather_conv::PackedFilters(
      g, static_cast<int32_t>(w.f), [&](int32_t kx, int32_t ky, int32_t c, int32_t f) {
        return weights[w.offset(w.kx - 1 - kx, w.ky - 1 - ky, c, f)];
      });
}

// The checks and set-up common to conv2d_v1 and conv2d_v2, then the gather.
template <class T>
std::shared_ptr<Dense> spatial_conv(const char* name, const Dense& input, int stride_x,
                                    int stride_y, int pad_x, int pad_y, uint32_t out_width,
                                    uint32_t out_height, const Dense& weights) {
  const InputDims in = conv_operands::image_dims(input, name);
  const WeightView w = conv_operands::conv_weights(weights, name);
  auto out = make_output(out_width, out_height, w.f);
  out->check_type<int32_t>();
  weights.check_type<int8_t>();
  input.check_type<T>();
  conv_operands::check_geometry(stride_x, stride_y, pad_x, pad_y, out_width, out_height, name);
  require_small(w, name);
  require(w.c == static_cast<uint32_t>(in.channels), name,
          "weights' channel count differs from the input's");
  const T* src = input.data<T>();
  if (all_zero(src, input.size())) return out;
  const auto g = geometry(in, w, stride_x, stride_y, pad_x, pad_y, out_width, out_height);
  const auto filters = rotated_filters(g, w, weights.data<int8_t>());
  if constexpr (std::is_same<T, uint8_t>::value) {
    gather_conv::convolve(g, src, nullptr, filters, out->data<int32_t>());
  } else {
    gather_conv::convolve(g, src, filters, out->data<int32_t>());
  }
  return out;
}

// Depthwise gather, one output column at a time: for each tap, the rows where
// it meets the input form one run over (oy, c) that is vectorised over the
// channels, the column of outputs staying in cache across the taps. WeightT is
// int16 for byte inputs (the product then fits 16 bits) and int32 otherwise
// (products and sums on unsigned values wrap modulo 2^32).
template <class T, class WeightT>
__attribute__((always_inline)) inline void depthwise_gather(
    const T* in, const InputDims& d, const WeightT* w, const gather_conv::Geometry& g,
    int32_t* out) {
  const int64_t C = d.channels;
  const int64_t sy = g.stride_y;
  for (int32_t ox = 0; ox < g.out_width; ++ox) {
    const int64_t x0 = int64_t{g.stride_x} * ox - g.pad_x;
    const int64_t kx0 = std::max<int64_t>(0, -x0);
    const int64_t kx1 = std::min<int64_t>(g.kernel_x, d.width - x0);
    uint32_t* column = reinterpret_cast<uint32_t*>(out) + int64_t{ox} * g.out_height * C;
    for (int64_t kx = kx0; kx < kx1; ++kx) {
      const T* in_column = in + (x0 + kx) * d.height * C;
      for (int64_t ky = 0; ky < g.kernel_y; ++ky) {
        // Rows oy with 0 <= sy*oy + ky - pad_y < height.
        const int64_t first = std::max<int64_t>(0, (g.pad_y - ky + sy - 1) / sy);
        const int64_t last = std::min<int64_t>(g.out_height, (d.height + g.pad_y - ky + sy - 1) / sy);
        const WeightT* wk = w + (kx * g.kernel_y + ky) * C;
        for (int64_t oy = first; oy < last; ++oy) {
          const T* src = in_column + (sy * oy + ky - g.pad_y) * C;
          uint32_t* o = column + oy * C;
          for (int64_t c = 0; c < C; ++c) {
            if constexpr (sizeof(WeightT) == 2) {
              o[c] += static_cast<uint32_t>(static_cast<int32_t>(
                  static_cast<int16_t>(static_cast<int16_t>(src[c]) * wk[c])));
            } else {
              o[c] += static_cast<uint32_t>(src[c]) * static_cast<uint32_t>(wk[c]);
            }
          }
        }
      }
    }
  }
}

__attribute__((target_clones("arch=skylake-avx512", "avx2", "default"))) void depthwise_bytes(
    const uint8_t* in, const InputDims& d, const int16_t* w, const gather_conv::Geometry& g,
    int32_t* out) {
  depthwise_gather(in, d, w, g, out);
}

__attribute__((target_clones("arch=skylake-avx512", "avx2", "default"))) void depthwise_words(
    const int32_t* in, const InputDims& d, const int32_t* w, const gather_conv::Geometry& g,
    int32_t* out) {
  depthwise_gather(in, d, w, g, out);
}

template <class T, class WeightT>
void depthwise(const Dense& input, const InputDims& in, const WeightView& w, const int8_t* weights,
               const gather_conv::Geometry& g, int32_t* out) {
  const T* src = input.data<T>();
  if (all_zero(src, input.size())) return;
  // Rotated, widened weights: [kx][ky][c].
  std::vector<WeightT> rotated(static_cast<size_t>(w.kx) * w.ky * w.c);
  for (uint32_t kx = 0; kx < w.kx; ++kx) {
    for (uint32_t ky = 0; ky < w.ky; ++ky) {
      for (uint32_t c = 0; c < w.c; ++c) {
        rotated[(size_t{kx} * w.ky + ky) * w.c + c] =
            weights[w.offset(w.kx - 1 - kx, w.ky - 1 - ky, c, 0)];
      }
    }
  }
  if constexpr (sizeof(WeightT) == 2) {
    depthwise_bytes(src, in, rotated.data(), g, out);
  } else {
    depthwise_words(src, in, rotated.data(), g, out);
  }
}

}  // namespace

std::shared_ptr<Dense> conv2d_v1(const Dense& input, int stride_x, int stride_y, int pad_x,
                                 int pad_y, uint32_t out_width, uint32_t out_height,
                                 const Dense& weights) {
  return spatial_conv<uint8_t>("conv2d_v1", input, stride_x, stride_y, pad_x, pad_y, out_width,
                               out_height, weights);
}

std::shared_ptr<Dense> conv2d_v2(const Dense& input, int stride_x, int stride_y, int pad_x,
                                 int pad_y, uint32_t out_width, uint32_t out_height,
                                 const Dense& weights, int buffer_bits) {
  kernel_checks::require_width(buffer_bits, "conv2d_v2", "buffer_bits");
  auto out = spatial_conv<int32_t>("conv2d_v2", input, stride_x, stride_y, pad_x, pad_y,
                                   out_width, out_height, weights);
  if (buffer_bits < 32) {
    const int32_t hi = static_cast<int32_t>((int64_t{1} << (buffer_bits - 1)) - 1);
    const int32_t lo = -hi - 1;
    int32_t* o = out->data<int32_t>();
    for (uint64_t i = 0, n = out->size(); i < n; ++i) o[i] = std::min(std::max(o[i], lo), hi);
  }
  return out;
}

std::shared_ptr<Dense> depthwise_conv2d(const Dense& input, int stride_x, int stride_y, int pad_x,
                                        int pad_y, uint32_t out_width, uint32_t out_height,
                                        const Dense& weights) {
  const char* name = "depthwise_conv2d";
  const InputDims in = conv_operands::image_dims(input, name);
  const WeightView w = conv_operands::depthwise_weights(weights, name);
  auto out = make_output(out_width, out_height, w.c);
  out->check_type<int32_t>();
  weights.check_type<int8_t>();
  const bool bytes = input.type() == TensorType::uint8;
  if (bytes) {
    input.check_type<uint8_t>();
  } else {
    input.check_type<int32_t>();
  }
  conv_operands::check_geometry(stride_x, stride_y, pad_x, pad_y, out_width, out_height, name);
  require_small(w, name);
  require(w.c == static_cast<uint32_t>(in.channels), name,
          "weights' channel count differs from the input's");
  const auto g = geometry(in, w, stride_x, stride_y, pad_x, pad_y, out_width, out_height);
  if (bytes) {
    depthwise<uint8_t, int16_t>(input, in, w, weights.data<int8_t>(), g, out->data<int32_t>());
  } else {
    depthwise<int32_t, int32_t>(input, in, w, weights.data<int8_t>(), g, out->data<int32_t>());
  }
  return out;
}

std::shared_ptr<Dense> pointwise_conv2d(const Dense& input, const Dense& weights) {
  const char* name = "pointwise_conv2d";
  const InputDims in = conv_operands::image_dims(input, name);
  const uint32_t filters = weights.dimensions().empty() ? 0 : weights.dimensions()[0];
  auto out = make_output(in.width, in.height, filters);
  out->check_type<int32_t>();
  weights.check_type<int8_t>();
  input.check_type<int32_t>();
  require(weights.size() >= uint64_t{filters} * in.channels, name,
          "weights hold fewer than channels x filters values");
  require(filters <= uint32_t{std::numeric_limits<int32_t>::max()}, name,
          "filter count must be below 2^31");
  const int32_t* src = input.data<int32_t>();
  if (all_zero(src, input.size())) return out;
  const gather_conv::Geometry g{in.width, in.height, in.channels, 1, 1, 1, 1, 0, 0,
                                in.width, in.height};
  const int8_t* rows = weights.data<int8_t>();
  const gather_conv::PackedFilters packed(
      g, static_cast<int32_t>(filters), [&](int32_t, int32_t, int32_t c, int32_t f) {
        return rows[int64_t{c} * filters + f];
      });
  gather_conv::convolve(g, src, packed, out->data<int32_t>());
  return out;
}

}  // namespace ops
}  // namespace lumeq
