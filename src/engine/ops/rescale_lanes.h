// Per-channel shifts and scales in a form whose element loops vectorise:
// every step works on 32-bit lanes, with selects in place of branches.
//   scale:  p = x < s_below ? blo : x > s_above ? bhi : x * scale
//   left:   t = p < below ? lo : p > above ? hi : p << left
//   right:  y = (t >> right) + ((t >> right1) & round), clamped to [lo, hi]
// For 32-bit values this equals the 64-bit scalar operations of shift.h: a
// saturating left shift of an int32 by 31 or less never reaches the 64-bit
// bounds, and (t >> s) + ((t >> (s - 1)) & 1) is (t + 2^(s-1)) >> s without
// the sum that could overflow.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/ops/int_math.h"

namespace lumeq {
namespace ops {
namespace detail {

// Throw "Cannot perform a left (right) shift higher than 31." for an amount
// outside [0, 31].
void check_left_shift(int amount);
void check_right_shift(int amount);

// How a per-channel amount is read.
enum class ShiftRule {
  left,            // amount >= 0 shifts left
  floor_right,     // amount >= 0 shifts right, flooring
  rounded_right,   // amount >= 0 shifts right, rounding
  signed_floor,    // sign gives the direction; right shifts floor
  signed_rounded,  // sign gives the direction; right shifts round
};

// Read-only view of the lanes, for the element loops.
struct LaneView {
  const int32_t* __restrict s_below;
  const int32_t* __restrict s_above;
  const int32_t* __restrict scale;
  const int32_t* __restrict below;
  const int32_t* __restrict above;
  const int32_t* __restrict left;
  const int32_t* __restrict right;
  const int32_t* __restrict right1;
  const int32_t* __restrict round;
  int32_t lo, hi;

  // x times the channel's scale, saturated to [blo, bhi].
  int32_t scaled(size_t c, int32_t x, int32_t blo, int32_t bhi) const {
    const int32_t product = wrap32(static_cast<uint32_t>(x) * static_cast<uint32_t>(scale[c]));
    return x < s_below[c] ? blo : (x > s_above[c] ? bhi : product);
  }

  // The channel's shift of p, saturated to [lo, hi].
  int32_t shifted(size_t c, int32_t p) const {
    const int32_t moved = wrap32(static_cast<uint32_t>(p) << left[c]);
    const int32_t t = p < below[c] ? lo : (p > above[c] ? hi : moved);
    return shifted_right(c, t);
  }

  // shifted(c, p) when no channel shifts left: a zero shift's bounds are
  // [lo, hi] themselves, which the last clamp applies anyway.
  int32_t shifted_right(size_t c, int32_t p) const {
    const int32_t v = (p >> right[c]) + ((p >> right1[c]) & round[c]);
    return v < lo ? lo : (v > hi ? hi : v);
  }
};

class ChannelLanes {
 public:
  // Output range [lo, hi] of the shift, within the int32 range.
  ChannelLanes(size_t channels, int64_t lo, int64_t hi);

  size_t channels() const { return left_.size(); }
  // Scale factor of channel c (0 to 65535) and the range [blo, bhi] the
  // product saturates to.
  void set_scale(size_t c, int64_t factor, int64_t blo, int64_t bhi);
  // Shift of channel c; refuses amounts above 31 in magnitude.
  void set_shift(size_t c, ShiftRule rule, int amount);

  template <typename Amount>
  void set_shifts(const Amount* amounts, ShiftRule rule) {
    for (size_t c = 0; c < channels(); ++c) {
      set_shift(c, rule, static_cast<int>(amounts[c]));
    }
  }

  LaneView view() const;

  // Every channel's scale factor is 1 (scaled(c, x) is x clamped to the
  // product range); no channel shifts left (shifted is shifted_right).
  bool unit_scales() const;
  bool right_shifts_only() const;

  // The lanes of `times` consecutive copies of the channels.
  ChannelLanes tiled(size_t times) const;

 private:
  std::vector<int32_t> s_below_, s_above_, scale_, below_, above_, left_, right_, right1_, round_;
  int32_t lo_, hi_;
};

// result[i] = shifted(c, x) for the n elements x of `in`, c = i mod C; with
// `scaled`, x is first scaled(c, x, blo, bhi). `result` is uint8, int8, int16
// or int32 and receives values within the lanes' output range. `In` is
// int32_t, int16_t, int8_t or uint8_t.
template <typename In>
void apply_lanes(const In* in, uint64_t n, const ChannelLanes& lanes, bool scaled, int32_t blo,
                 int32_t bhi, Dense& result);

}  // namespace detail
}  // namespace ops
}  // namespace lumeq
