#include "engine/ops/shift.h"

#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/ops/int_math.h"

namespace lumeq {
namespace ops {
namespace {

constexpr int kMaxShift = 31;

void check_left(int amount) {
  if (amount < 0 || amount > kMaxShift) {
    throw std::runtime_error("Cannot perform a left shift higher than 31.");
  }
}

void check_right(int amount) {
  if (amount < 0 || amount > kMaxShift) {
    throw std::runtime_error("Cannot perform a right shift higher than 31.");
  }
}

// How a per-channel amount is read.
enum class ShiftRule {
  left,            // amount >= 0 shifts left
  floor_right,     // amount >= 0 shifts right, flooring
  rounded_right,   // amount >= 0 shifts right, rounding
  signed_floor,    // sign gives the direction; right shifts floor
  signed_rounded,  // sign gives the direction; right shifts round
};

// One channel's shift as y = (x * mul + add) >> right. For values of at most
// 2^32 in magnitude this equals the scalar operations: a left shift by 31 or
// less cannot reach the 64-bit bounds, and the rounding term cannot overflow.
struct ChannelShifts {
  std::vector<int64_t> mul, add, right;

  explicit ChannelShifts(size_t channels) : mul(channels, 1), add(channels, 0), right(channels, 0) {}

  void set(size_t c, ShiftRule rule, int amount) {
    const bool to_left = rule == ShiftRule::left ||
                         ((rule == ShiftRule::signed_floor || rule == ShiftRule::signed_rounded) &&
                          amount >= 0);
    if (to_left) {
      check_left(amount);
      mul[c] = int64_t{1} << amount;
      return;
    }
    const int s = amount < 0 ? -amount : amount;
    check_right(s);
    right[c] = s;
    const bool rounded = rule == ShiftRule::rounded_right || rule == ShiftRule::signed_rounded;
    add[c] = rounded && s > 0 ? int64_t{1} << (s - 1) : 0;
  }
};

template <typename Amount>
ChannelShifts read_shifts(const Amount* amounts, size_t channels, ShiftRule rule) {
  ChannelShifts plan(channels);
  for (size_t c = 0; c < channels; ++c) {
    plan.set(c, rule, static_cast<int>(amounts[c]));
  }
  return plan;
}

// The element loop of every shift and rescale: channels restart every C
// elements, with no division and no call per element. With `Scaled`, the
// value is first multiplied by its channel's scale and clamped to the buffer
// range [blo, bhi].
template <bool Scaled, typename Out>
void rescale(const int32_t* in, uint64_t n, const ChannelShifts& plan, const int64_t* scales,
             int64_t blo, int64_t bhi, int64_t lo, int64_t hi, Out* out) {
  const size_t channels = plan.mul.size();
  const int64_t* mul = plan.mul.data();
  const int64_t* add = plan.add.data();
  const int64_t* right = plan.right.data();
  for (uint64_t base = 0; base < n; base += channels) {
    const int32_t* x = in + base;
    Out* y = out + base;
    for (size_t c = 0; c < channels; ++c) {
      int64_t v = x[c];
      if (Scaled) {
        v = detail::clamp(v * scales[c], blo, bhi);
      }
      v = (v * mul[c] + add[c]) >> right[c];
      y[c] = static_cast<Out>(detail::clamp(v, lo, hi));
    }
  }
}

template <typename Amount>
std::shared_ptr<Dense> shift_tensor(const char* kernel, const Dense& inputs, const Dense& shifts,
                                    ShiftRule rule, int bits, TensorType out_type) {
  const Shape shape = inputs.dimensions();
  const uint32_t channels = shape.back();
  const int32_t* in = inputs.data<int32_t>();
  const Amount* amounts = shifts.data<Amount>();
  detail::check_per_channel(kernel, "shifts", shifts, channels);
  detail::check_width(kernel, "bits", bits);
  std::shared_ptr<Dense> result = Dense::create(out_type, shape, Dense::Layout::RowMajor);
  const ChannelShifts plan = read_shifts(amounts, channels, rule);
  const int64_t lo = detail::signed_min(bits);
  const int64_t hi = detail::signed_max(bits);
  if (out_type == TensorType::int8) {
    rescale<false>(in, inputs.size(), plan, nullptr, 0, 0, lo, hi, detail::elements<int8_t>(*result));
  } else {
    rescale<false>(in, inputs.size(), plan, nullptr, 0, 0, lo, hi, detail::elements<int32_t>(*result));
  }
  return result;
}

// int8 amounts (TensorType int8 exactly) take `signed_rule`; any other type
// shifts left by uint8-family amounts.
std::shared_ptr<Dense> signed_or_left(const char* kernel, const Dense& inputs, const Dense& shifts,
                                      ShiftRule signed_rule, int bits, TensorType out_type) {
  if (shifts.type() == TensorType::int8) {
    return shift_tensor<int8_t>(kernel, inputs, shifts, signed_rule, bits, out_type);
  }
  return shift_tensor<uint8_t>(kernel, inputs, shifts, ShiftRule::left, bits, out_type);
}

TensorType output_type(int output_bits) {
  if (output_bits <= 4) {
    return TensorType::uint8;
  }
  if (output_bits <= 8) {
    return TensorType::int8;
  }
  return output_bits == 16 ? TensorType::int16 : TensorType::int32;
}

template <typename Scale>
std::vector<int64_t> read_scales(const Scale* scales, size_t channels) {
  return std::vector<int64_t>(scales, scales + channels);
}

}  // namespace

int64_t lshift_op(int64_t value, int amount) {
  check_left(amount);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (value > 0 && value > (kMax >> amount)) {
    return kMax;
  }
  if (value <= 0 && value < (kMin >> amount)) {
    return kMin;
  }
  return value * (int64_t{1} << amount);  // in range: no overflow
}

int64_t floor_rshift_op(int64_t value, int amount) {
  check_right(amount);
  return value >> amount;
}

int64_t rounded_rshift_op(int64_t value, int amount) {
  if (amount == 0) {
    return value;
  }
  check_right(amount);
  // (x + 2^(s-1)) >> s without forming the sum: floor(x / 2^s) plus the bit
  // just below the cut.
  return (value >> amount) + ((value >> (amount - 1)) & 1);
}

int64_t shift_value(int64_t value, int amount) {
  if (amount > 0) {
    return lshift_op(value, amount);
  }
  if (amount == 0) {
    return value;
  }
  return rounded_rshift_op(value, -amount);
}

std::shared_ptr<Dense> lshift(const Dense& inputs, const Dense& shifts, int bits) {
  return shift_tensor<uint8_t>("lshift", inputs, shifts, ShiftRule::left, bits, TensorType::int32);
}

std::shared_ptr<Dense> rshift(const Dense& inputs, const Dense& shifts, int bits) {
  return shift_tensor<uint8_t>("rshift", inputs, shifts, ShiftRule::floor_right, bits,
                               TensorType::int32);
}

std::shared_ptr<Dense> rounded_rshift(const Dense& inputs, const Dense& shifts, int bits) {
  return shift_tensor<uint8_t>("rounded_rshift", inputs, shifts, ShiftRule::rounded_right, bits,
                               TensorType::int32);
}

std::shared_ptr<Dense> shift(const Dense& inputs, const Dense& shifts, int bits) {
  return signed_or_left("shift", inputs, shifts, ShiftRule::signed_floor, bits, TensorType::int32);
}

std::shared_ptr<Dense> shift_out(const Dense& inputs, const Dense& shifts, int bits) {
  const TensorType out_type = bits <= 8 ? TensorType::int8 : TensorType::int32;
  return signed_or_left("shift_out", inputs, shifts, ShiftRule::signed_rounded, bits, out_type);
}

std::shared_ptr<Dense> scale_out(const Dense& inputs, const Dense& scales, const Dense& shifts,
                                 int output_bits, int buffer_bits) {
  const char* kernel = "scale_out";
  const Shape shape = inputs.dimensions();
  const uint32_t channels = shape.back();
  const TensorType out_type = output_type(output_bits);
  std::shared_ptr<Dense> result = Dense::create(out_type, shape, Dense::Layout::RowMajor);
  const int32_t* in = inputs.data<int32_t>();
  const bool wide_scales = output_bits == 16 && scales.type() == TensorType::uint16;
  const uint16_t* scales16 = wide_scales ? scales.data<uint16_t>() : nullptr;
  const uint8_t* scales8 = wide_scales ? nullptr : scales.data<uint8_t>();
  const int8_t* amounts = shifts.data<int8_t>();
  detail::check_per_channel(kernel, "scales", scales, channels);
  detail::check_per_channel(kernel, "shifts", shifts, channels);
  detail::check_width(kernel, "output_bits", output_bits);
  detail::check_width(kernel, "buffer_bits", buffer_bits);

  const std::vector<int64_t> scale =
      wide_scales ? read_scales(scales16, channels) : read_scales(scales8, channels);
  const ChannelShifts plan = read_shifts(amounts, channels, ShiftRule::signed_rounded);
  const int64_t blo = detail::signed_min(buffer_bits);
  const int64_t bhi = detail::signed_max(buffer_bits);
  const uint64_t n = inputs.size();
  const bool is_unsigned = out_type == TensorType::uint8;
  const int64_t lo = is_unsigned ? 0 : detail::signed_min(output_bits);
  const int64_t hi = is_unsigned ? (int64_t{1} << output_bits) - 1 : detail::signed_max(output_bits);
  switch (out_type) {
    case TensorType::uint8:
      rescale<true>(in, n, plan, scale.data(), blo, bhi, lo, hi,
                    detail::elements<uint8_t>(*result));
      break;
    case TensorType::int8:
      rescale<true>(in, n, plan, scale.data(), blo, bhi, lo, hi,
                    detail::elements<int8_t>(*result));
      break;
    case TensorType::int16:
      rescale<true>(in, n, plan, scale.data(), blo, bhi, lo, hi,
                    detail::elements<int16_t>(*result));
      break;
    default:
      rescale<true>(in, n, plan, scale.data(), blo, bhi, lo, hi,
                    detail::elements<int32_t>(*result));
      break;
  }
  return result;
}

}  // namespace ops
}  // namespace lumeq
