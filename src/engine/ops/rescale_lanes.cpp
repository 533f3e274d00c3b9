/*
 * Per-channel integer rescaling. ChannelLanes holds, per channel, a factor with the input bounds
 * that keep its product in range, and a left or right shift with its bounds or rounding data, plus
 * the output range. set_scale and set_shift fill one channel each, tiled repeats the whole set,
 * and view exposes raw pointers as a LaneView. apply_lanes picks the scaled or unscaled loop and
 * the output type, and the loop asks the view to scale and shift each value.
 */
#include "engine/ops/rescale_lanes.h"

#include <algorithm>
#include <stdexcept>

namespace lumeq {
namespace ops {
namespace detail {
namespace {

constexpr int kMaxShift = 31;

// Bounds of x for which x * factor stays inside [lo, hi] (lo <= 0 <= hi);
// outside them the product saturates. A factor of 0 never leaves the range.
struct Bounds {
  int32_t below, above;
};

Bounds product_bounds(int64_t factor, int64_t lo, int64_t hi) {
  if (factor == 0) {
    return {INT32_MIN, INT32_MAX};
  }
  // With factor 3 over -128..127, above = 127 / 3 = 42 (126 fits, 129 does not) and below = -(128
  // / 3) = -42 (-126 fits, -129 does not). Truncating int64 division yields these floor and
  // ceiling values for a positive factor.
  const int64_t above = hi / factor;     // floor, hi >= 0
  const int64_t below = -(-lo / factor);  // ceil, lo <= 0
  return {static_cast<int32_t>(clamp(below, INT32_MIN, INT32_MAX)),
          static_cast<int32_t>(clamp(above, INT32_MIN, INT32_MAX))};
}

// product_bounds for the factor 2^amount, without divisions: set up once
// per channel on every call, it must cost little next to the element loop.
Bounds shift_bounds(int amount, int64_t lo, int64_t hi) {
  // Shifting by 2 over -128..127 gives below = -(128 >> 2) = -32 and above = 127 >> 2 = 31, so
  // -128 and 124 are the extreme results that fit.
  return {static_cast<int32_t>(clamp(-((-lo) >> amount), INT32_MIN, INT32_MAX)),
          static_cast<int32_t>(clamp(hi >> amount, INT32_MIN, INT32_MAX))};
}

// The element loop of every shift and rescale: channels restart every C
// elements, with no division and no call per element.
template <bool Scaled, typename In, typename Out>
LUMEQ_VECTOR_CLONES void rescale(const In* in, uint64_t n, size_t channels, LaneView lanes,
                                 int32_t blo, int32_t bhi, Out* out) {
  // Each pass of the outer loop reads and writes a full C elements, so n is expected to be a whole
  // multiple of channels.
  for (uint64_t base = 0; base < n; base += channels) {
    const In* __restrict x = in + base;
    Out* __restrict y = out + base;
    for (size_t c = 0; c < channels; ++c) {
      const int32_t v = x[c];
      // Scaled is a template constant, so the unscaled instantiation skips the product and never
      // uses blo and bhi.
      const int32_t p = Scaled ? lanes.scaled(c, v, blo, bhi) : v;
      y[c] = static_cast<Out>(lanes.shifted(c, p));
    }
  }
}

template <bool Scaled, typename In>
void rescale_into(const In* in, uint64_t n, const ChannelLanes& lanes, int32_t blo, int32_t bhi,
                  Dense& result) {
  const size_t c = lanes.channels();
  const LaneView v = lanes.view();
  switch (result.type()) {
    case TensorType::uint8: return rescale<Scaled>(in, n, c, v, blo, bhi, elements<uint8_t>(result));
    case TensorType::int8: return rescale<Scaled>(in, n, c, v, blo, bhi, elements<int8_t>(result));
    case TensorType::int16: return rescale<Scaled>(in, n, c, v, blo, bhi, elements<int16_t>(result));
    // Any result type other than uint8, int8 and int16 takes the int32 path.
    default: return rescale<Scaled>(in, n, c, v, blo, bhi, elements<int32_t>(result));
  }
}

}  // namespace

template <typename In>
void apply_lanes(const In* in, uint64_t n, const ChannelLanes& lanes, bool scaled, int32_t blo,
                 int32_t bhi, Dense& result) {
  if (scaled) {
    rescale_into<true>(in, n, lanes, blo, bhi, result);
  } else {
    rescale_into<false>(in, n, lanes, blo, bhi, result);
  }
}

template void apply_lanes(const int32_t*, uint64_t, const ChannelLanes&, bool, int32_t, int32_t, Dense&);
template void apply_lanes(const int16_t*, uint64_t, const ChannelLanes&, bool, int32_t, int32_t, Dense&);
template void apply_lanes(const int8_t*, uint64_t, const ChannelLanes&, bool, int32_t, int32_t, Dense&);
template void apply_lanes(const uint8_t*, uint64_t, const ChannelLanes&, bool, int32_t, int32_t, Dense&);

void check_left_shift(int amount) {
  if (amount < 0 || amount > kMaxShift) {
    throw std::runtime_error("Cannot perform a left shift higher than 31.");
  }
}

void check_right_shift(int amount) {
  if (amount < 0 || amount > kMaxShift) {
    throw std::runtime_error("Cannot perform a right shift higher than 31.");
  }
}

// The defaults make every channel an identity: factor 1, bounds covering all of int32, and no
// shift in either direction.
ChannelLanes::ChannelLanes(size_t channels, int64_t lo, int64_t hi)
    : s_below_(channels, INT32_MIN),
      s_above_(channels, INT32_MAX),
      scale_(channels, 1),
      below_(channels, INT32_MIN),
      above_(channels, INT32_MAX),
      left_(channels, 0),
      right_(channels, 0),
      right1_(channels, 0),
      round_(channels, 0),
      lo_(static_cast<int32_t>(lo)),
      hi_(static_cast<int32_t>(hi)) {}

void ChannelLanes::set_scale(size_t c, int64_t factor, int64_t blo, int64_t bhi) {
  const Bounds b = product_bounds(factor, blo, bhi);
  s_below_[c] = b.below;
  s_above_[c] = b.above;
  scale_[c] = static_cast<int32_t>(factor);
}

void ChannelLanes::set_shift(size_t c, ShiftRule rule, int amount) {
  const bool signed_rule = rule == ShiftRule::signed_floor || rule == ShiftRule::signed_rounded;
  // Signed rules treat a non-negative amount as a left shift and a negative one as a right shift
  // by its magnitude. Only the fields of the chosen direction change; the others keep their
  // earlier values.
  if (rule == ShiftRule::left || (signed_rule && amount >= 0)) {
    check_left_shift(amount);
    const Bounds b = shift_bounds(amount, lo_, hi_);
    below_[c] = b.below;
    above_[c] = b.above;
    left_[c] = amount;
    return;
  }
  const int s = amount < 0 ? -amount : amount;
  check_right_shift(s);
  const bool rounded = rule == ShiftRule::rounded_right || rule == ShiftRule::signed_rounded;
  right_[c] = s;
  // For a right shift of 3, right1 is 2 and, under a rounded rule, round is 1; a shift of 0 keeps
  // both at 0.
  right1_[c] = s > 0 ? s - 1 : 0;
  round_[c] = rounded && s > 0 ? 1 : 0;
}

bool ChannelLanes::unit_scales() const {
  return std::all_of(scale_.begin(), scale_.end(), [](int32_t f) { return f == 1; });
}

bool ChannelLanes::right_shifts_only() const {
  return std::all_of(left_.begin(), left_.end(), [](int32_t s) { return s == 0; });
}

// Repeats every per-channel vector `times` times, so lane i of the result holds channel i % C;
// with C = 3 and times = 2 the factors run f0 f1 f2 f0 f1 f2.
ChannelLanes ChannelLanes::tiled(size_t times) const {
  ChannelLanes t(channels() * times, lo_, hi_);
  const auto repeat = [&](const std::vector<int32_t>& from, std::vector<int32_t>* to) {
    for (size_t i = 0; i < to->size(); ++i) {
      (*to)[i] = from[i % from.size()];
    }
  };
  repeat(s_below_, &t.s_below_);
  repeat(s_above_, &t.s_above_);
  repeat(scale_, &t.scale_);
  repeat(below_, &t.below_);
  repeat(above_, &t.above_);
  repeat(left_, &t.left_);
  repeat(right_, &t.right_);
  repeat(right1_, &t.right1_);
  repeat(round_, &t.round_);
  return t;
}

LaneView ChannelLanes::view() const {
  return {s_below_.data(), s_above_.data(), scale_.data(), below_.data(), above_.data(),
          left_.data(),    right_.data(),   right1_.data(), round_.data(), lo_, hi_};
}

}  // namespace detail
}  // namespace ops
}  // namespace lumeq
