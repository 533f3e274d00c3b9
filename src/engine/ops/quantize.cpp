// Built with -ffp-contract=off (see src/CMakeLists.txt): the product is
// rounded to single precision before it is rounded to an integer; and with
// -fno-trapping-math, so that the selects of the rounding loop vectorise.
#include "engine/ops/quantize.h"

#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "engine/ops/int_math.h"
#include "engine/ops/scratch.h"

namespace lumeq {
namespace ops {
namespace {

constexpr const char* kName = "quantize";

template <typename In, typename Out>
int64_t value_of(In x, float scale, uint8_t zero_point) {
  if constexpr (std::is_same<In, float>::value) {
    return round_scaled(x, scale) + zero_point;
  } else {
    (void)scale;
    (void)zero_point;
    return x;
  }
}

// round_scaled(x, scale) + zero_point clamped to [lo, hi], in selects and
// integer steps with no call: the product is limited to +-1e9 (every
// level beyond clamps to the same bound), a NaN product counts as 0, and half
// away from zero is the truncation plus the carry of its fraction
// (p - trunc(p) is exact in floats).
inline int32_t rounded_level(float x, float scale, int32_t zero_point, int32_t lo, int32_t hi) {
  constexpr float kLimit = 1e9f;  // exact in floats, below 2^31
  float product = x * scale;
  product = product > kLimit ? kLimit : product;
  product = product < -kLimit ? -kLimit : product;
  product = product == product ? product : 0.0f;
  const auto whole = static_cast<int32_t>(product);
  const float fraction = product - static_cast<float>(whole);
  // Both comparisons unconditional, so that the loop needs no branch.
  const int32_t carry = static_cast<int32_t>(fraction >= 0.5f) - static_cast<int32_t>(fraction <= -0.5f);
  const int32_t level = whole + carry + zero_point;
  return level < lo ? lo : (level > hi ? hi : level);
}

// Channels-last float inputs: one pass over places of a period of
// `period` elements (whole copies of the channels), each with the scale and
// zero point of its channel, so that a few channels still fill vectors.
template <typename Out>
LUMEQ_WIDE_VECTOR_CLONES void quantize_floats(const float* src, uint64_t n, uint64_t period,
                                         const float* __restrict scale, const int32_t* __restrict zero, int64_t lo,
                                         int64_t hi, Out* dst) {
  const auto ilo = static_cast<int32_t>(lo);
  const auto ihi = static_cast<int32_t>(hi);
  for (uint64_t base = 0; base < n; base += period) {
    const float* __restrict x = src + base;
    Out* __restrict y = dst + base;
    const uint64_t count = n - base < period ? n - base : period;
    for (uint64_t c = 0; c < count; ++c) {
      y[c] = static_cast<Out>(rounded_level(x[c], scale[c], zero[c], ilo, ihi));
    }
  }
}

// The least multiple of `channels` that fills whole vectors of bytes (64
// lanes), when short: the loop runs in vectors only over whole vector
// lengths of the byte results.
uint64_t float_period(uint64_t channels) {
  constexpr uint64_t kLanes = 64, kLongest = 1024;
  uint64_t period = channels;
  while (period % kLanes != 0 && period + channels <= kLongest) period += channels;
  return period % kLanes == 0 ? period : channels;
}

}  // namespace

int64_t round_scaled(float x, float scale) {
  const float product = x * scale;
  if (std::isnan(product)) return 0;
  const float rounded = std::round(product);
  if (rounded >= 2147483648.0f) return INT64_C(2147483648);
  if (rounded < -2147483648.0f) return -INT64_C(2147483649);
  return static_cast<int64_t>(rounded);
}

template <typename In, typename Out>
std::shared_ptr<Dense> quantize(const Dense& inputs, const Dense& scales, const Dense& zero_points,
                                bool channels_first, int bits) {
  const Shape in_shape = inputs.dimensions();
  if (channels_first && in_shape.size() != 3) {
    throw std::runtime_error("Dense::transpose only supports 3D tensors.");
  }
  // Channels first: result (h, w, c) reads input (c, h, w).
  const Shape shape = channels_first ? Shape{in_shape[1], in_shape[2], in_shape[0]} : in_shape;
  const uint64_t channels = shape.back();
  constexpr TensorType out_type =
      std::is_signed<Out>::value ? TensorType::int8 : TensorType::uint8;
  // Every element is written below.
  std::shared_ptr<Dense> out = Dense::shared_for_overwrite(out_type, shape, Dense::Layout::RowMajor);
  scales.check_type<float>();
  zero_points.check_type<uint8_t>();
  inputs.check_type<In>();
  out->check_type<Out>();
  detail::check_width(kName, "bits", bits, 1, 8);
  detail::check_per_channel(kName, "scales", scales, channels);
  detail::check_per_channel(kName, "zero_points", zero_points, channels);

  const int64_t lo = std::is_signed<Out>::value ? -(int64_t{1} << (bits - 1)) : 0;
  const int64_t hi = std::is_signed<Out>::value ? (int64_t{1} << (bits - 1)) - 1
                                                : (int64_t{1} << bits) - 1;
  const In* src = inputs.data<In>();
  const float* scale = scales.data<float>();
  const uint8_t* zero = zero_points.data<uint8_t>();
  Out* dst = out->data<Out>();
  const uint64_t n = inputs.size();
  if constexpr (std::is_same<In, float>::value) {
    if (!channels_first && n % channels == 0) {
      const uint64_t period = float_period(channels);
      const Scratch<float> scale_at(period);
      const Scratch<int32_t> zero_at(period);
      for (uint64_t i = 0; i < period; ++i) {
        scale_at[i] = scale[i % channels];
        zero_at[i] = zero[i % channels];
      }
      quantize_floats(src, n, period, scale_at.data(), zero_at.data(), lo, hi, dst);
      return out;
    }
  }
  // Channels-first element (c, h, w) sits at (c * H + h) * W + w.
  const uint64_t h_count = channels_first ? in_shape[1] : 0;
  const uint64_t w_count = channels_first ? in_shape[2] : 0;
  uint64_t c = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t from = i;
    if (channels_first) {
      const uint64_t hw = i / channels;
      from = (c * h_count + hw / w_count) * w_count + hw % w_count;
    }
    int64_t v = value_of<In, Out>(src[from], scale[c], zero[c]);
    v = v < lo ? lo : (v > hi ? hi : v);
    dst[i] = static_cast<Out>(v);
    if (++c == channels) c = 0;
  }
  return out;
}

template std::shared_ptr<Dense> quantize<float, signed char>(const Dense&, const Dense&,
                                                             const Dense&, bool, int);
template std::shared_ptr<Dense> quantize<float, unsigned char>(const Dense&, const Dense&,
                                                               const Dense&, bool, int);
template std::shared_ptr<Dense> quantize<signed char, signed char>(const Dense&, const Dense&,
                                                                   const Dense&, bool, int);
template std::shared_ptr<Dense> quantize<unsigned char, unsigned char>(const Dense&, const Dense&,
                                                                       const Dense&, bool, int);

}  // namespace ops
}  // namespace lumeq
