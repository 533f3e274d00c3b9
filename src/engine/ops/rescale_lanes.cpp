#include "engine/ops/rescale_lanes.h"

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
  const int64_t above = hi / factor;     // floor, hi >= 0
  const int64_t below = -(-lo / factor);  // ceil, lo <= 0
  return {static_cast<int32_t>(clamp(below, INT32_MIN, INT32_MAX)),
          static_cast<int32_t>(clamp(above, INT32_MIN, INT32_MAX))};
}

}  // namespace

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
  if (rule == ShiftRule::left || (signed_rule && amount >= 0)) {
    check_left_shift(amount);
    const Bounds b = product_bounds(int64_t{1} << amount, lo_, hi_);
    below_[c] = b.below;
    above_[c] = b.above;
    left_[c] = amount;
    return;
  }
  const int s = amount < 0 ? -amount : amount;
  check_right_shift(s);
  const bool rounded = rule == ShiftRule::rounded_right || rule == ShiftRule::signed_rounded;
  right_[c] = s;
  right1_[c] = s > 0 ? s - 1 : 0;
  round_[c] = rounded && s > 0 ? 1 : 0;
}

LaneView ChannelLanes::view() const {
  return {s_below_.data(), s_above_.data(), scale_.data(), below_.data(), above_.data(),
          left_.data(),    right_.data(),   right1_.data(), round_.data(), lo_, hi_};
}

}  // namespace detail
}  // namespace ops
}  // namespace lumeq
