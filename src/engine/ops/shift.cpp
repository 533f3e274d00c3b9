/*
 * Implements the fixed-point shifts declared in shift.h. The scalar helpers work on one 64-bit
 * value at a time. The tensor operations check the per-channel operand and the bit width, fill a
 * ChannelLanes with one shift per channel and pass the elements to apply_lanes. scale_out uses
 * those lanes when buffer_bits is 32 or less; wider buffers go through scale_out_wide, which forms
 * 64-bit products and reuses shift_value. Both scale_out paths run the same operand checks in the
 * same order, so they refuse the same inputs the same way.
 */
#include "engine/ops/shift.h"

#include <limits>

#include "engine/ops/convert.h"
#include "engine/ops/int_math.h"
#include "engine/ops/rescale_lanes.h"

namespace lumeq {
namespace ops {
namespace {

using detail::ChannelLanes;
using detail::ShiftRule;

// `in` is the storage of `inputs`, already type-checked.
template <typename Amount, typename In>
std::shared_ptr<Dense> shift_elements(const char* kernel, const In* in, const Dense& inputs, const Dense& shifts,
                                      ShiftRule rule, int bits, TensorType out_type) {
  // The last dimension is the channel count C; element i uses lane i mod C.
  const Shape shape = inputs.dimensions();
  const uint32_t channels = shape.back();
  const Amount* amounts = shifts.data<Amount>();
  detail::check_per_channel(kernel, "shifts", shifts, channels);
  detail::check_width(kernel, "bits", bits);
  // Every element is written below.
  std::shared_ptr<Dense> result = Dense::shared_for_overwrite(out_type, shape, Dense::Layout::RowMajor);
  // The output range is the signed range of `bits`, for 8 bits [-128, 127]; apply_lanes clamps
  // every result into it.
  ChannelLanes lanes(channels, detail::signed_min(bits), detail::signed_max(bits));
  // Each channel's amount is checked here, so a magnitude above 31 throws before any element is
  // written.
  lanes.set_shifts(amounts, rule);
  // With scaled false, blo and bhi are unused: each element is only shifted and clamped.
  detail::apply_lanes(in, inputs.size(), lanes, false, 0, 0, *result);
  return result;
}

template <typename Amount>
std::shared_ptr<Dense> shift_tensor(const char* kernel, const Dense& inputs, const Dense& shifts,
                                    ShiftRule rule, int bits, TensorType out_type) {
  // Inputs are read as int32 storage; lshift_widened is the path for narrower integer inputs.
  return shift_elements<Amount>(kernel, inputs.data<int32_t>(), inputs, shifts, rule, bits, out_type);
}

// int8 amounts (TensorType int8 exactly) take `signed_rule`; any other type
// shifts left by uint8-family amounts.
std::shared_ptr<Dense> signed_or_left(const char* kernel, const Dense& inputs, const Dense& shifts,
                                      ShiftRule signed_rule, int bits, TensorType out_type) {
  // Only TensorType int8 reads amounts as signed. Other types are read through uint8_t, where no
  // amount is negative, so every channel shifts left.
  if (shifts.type() == TensorType::int8) {
    return shift_tensor<int8_t>(kernel, inputs, shifts, signed_rule, bits, out_type);
  }
  return shift_tensor<uint8_t>(kernel, inputs, shifts, ShiftRule::left, bits, out_type);
}

TensorType output_type(int output_bits) {
  // output_bits 4 gives uint8 values in [0, 15] and 6 gives int8. 12 gives int32, because only
  // exactly 16 maps to int16.
  if (output_bits <= 4) {
    return TensorType::uint8;
  }
  if (output_bits <= 8) {
    return TensorType::int8;
  }
  return output_bits == 16 ? TensorType::int16 : TensorType::int32;
}

// Working widths above 32 bits (the small edition's post-processing takes up
// to 44): products saturated in 64 bits, one element at a time.
template <typename Out>
void scale_out_wide(const int32_t* in, uint64_t n, uint32_t channels, const uint16_t* scales16,
                    const uint8_t* scales8, const int8_t* amounts, int buffer_bits, int64_t lo,
                    int64_t hi, Out* out) {
  const int64_t blo = detail::signed_min(buffer_bits);
  const int64_t bhi = detail::signed_max(buffer_bits);
  // c tracks i mod channels by counting up and wrapping to 0, which avoids a division per element.
  for (uint64_t i = 0, c = 0; i < n; ++i) {
    const int64_t scale = scales16 ? scales16[c] : scales8[c];
    // An int32 input times a scale of at most 65535 fits in int64, so the product is exact before
    // it is clamped to the buffer width.
    const int64_t product = detail::clamp(int64_t{in[i]} * scale, blo, bhi);
    // Negative amounts round. For in 100, scale 3 and amount -3: the product is 300, then (300 >>
    // 3) + ((300 >> 2) & 1) = 37 + 1 = 38, which is then clamped to [lo, hi].
    out[i] = static_cast<Out>(detail::clamp(shift_value(product, amounts[c]), lo, hi));
    if (++c == channels) {
      c = 0;
    }
  }
}

}  // namespace

int64_t lshift_op(int64_t value, int amount) {
  detail::check_left_shift(amount);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // kMax >> amount is the largest value whose shift still fits. For amount 31 that is 2^32 - 1, so
  // a value of 2^32 saturates to kMax.
  if (value > 0 && value > (kMax >> amount)) {
    return kMax;
  }
  // kMin >> amount floors, which gives the smallest value whose shift fits; zero always passes.
  if (value <= 0 && value < (kMin >> amount)) {
    return kMin;
  }
  // Multiplying by 2^amount avoids left-shifting a negative number; -3 with amount 2 gives -12.
  return value * (int64_t{1} << amount);  // in range: no overflow
}

int64_t floor_rshift_op(int64_t value, int amount) {
  detail::check_right_shift(amount);
  // The arithmetic right shift floors negatives: -5 >> 1 is -3, the floor of -2.5.
  return value >> amount;
}

int64_t rounded_rshift_op(int64_t value, int amount) {
  // Amount 0 returns early, before the check, because the rounding term reads value >> (amount -
  // 1), which would be a shift by -1.
  if (amount == 0) {
    return value;
  }
  // Halves go toward plus infinity: -5 with amount 1 gives -3 + 1 = -2, the same as (-5 + 1) >> 1.
  detail::check_right_shift(amount);
  // (x + 2^(s-1)) >> s without forming the sum: floor(x / 2^s) plus the bit
  // just below the cut.
  return (value >> amount) + ((value >> (amount - 1)) & 1);
}

int64_t shift_value(int64_t value, int amount) {
  // Only negative amounts reach rounded_rshift_op. Their negation must be at most 31, so -32 is
  // refused there.
  if (amount > 0) {
    return lshift_op(value, amount);
  }
  if (amount == 0) {
    return value;
  }
  return rounded_rshift_op(value, -amount);
}

std::shared_ptr<Dense> lshift(const Dense& inputs, const Dense& shifts, int bits) {
  // The output is int32 whatever `bits` is; only the value range narrows.
  return shift_tensor<uint8_t>("lshift", inputs, shifts, ShiftRule::left, bits, TensorType::int32);
}

std::shared_ptr<Dense> lshift_widened(const Dense& inputs, const Dense& shifts, int bits) {
  std::shared_ptr<Dense> result;
  // The visitor passes the storage as a pointer of the input's own integer type, so the shift runs
  // in one pass instead of converting to int32 first.
  visit_integer_elements(inputs, [&](const auto* in) {
    result = shift_elements<uint8_t>("lshift", in, inputs, shifts, ShiftRule::left, bits, TensorType::int32);
  });
  return result;
}

std::shared_ptr<Dense> rshift(const Dense& inputs, const Dense& shifts, int bits) {
  // Amounts floor here: -5 shifted by 1 gives -3, where rounded_rshift gives -2.
  return shift_tensor<uint8_t>("rshift", inputs, shifts, ShiftRule::floor_right, bits,
                               TensorType::int32);
}

std::shared_ptr<Dense> rounded_rshift(const Dense& inputs, const Dense& shifts, int bits) {
  return shift_tensor<uint8_t>("rounded_rshift", inputs, shifts, ShiftRule::rounded_right, bits,
                               TensorType::int32);
}

// Negative int8 amounts floor here; shift_out is the rounding variant.
std::shared_ptr<Dense> shift(const Dense& inputs, const Dense& shifts, int bits) {
  return signed_or_left("shift", inputs, shifts, ShiftRule::signed_floor, bits, TensorType::int32);
}

std::shared_ptr<Dense> shift_out(const Dense& inputs, const Dense& shifts, int bits) {
  // bits of 8 or less give int8 output even below 5 bits, unlike scale_out, which gives uint8 for
  // 1 to 4.
  const TensorType out_type = bits <= 8 ? TensorType::int8 : TensorType::int32;
  return signed_or_left("shift_out", inputs, shifts, ShiftRule::signed_rounded, bits, out_type);
}

namespace detail {

TensorType scale_out_type(int output_bits) { return output_type(output_bits); }

ChannelLanes scale_out_lanes(const Dense& scales, const Dense& shifts, int output_bits, int buffer_bits,
                             uint32_t channels) {
  const char* kernel = "scale_out";
  // Only a 16-bit output reads uint16 scales; every other pairing reads the scales as uint8.
  const bool wide_scales = output_bits == 16 && scales.type() == TensorType::uint16;
  const uint16_t* scales16 = wide_scales ? scales.data<uint16_t>() : nullptr;
  const uint8_t* scales8 = wide_scales ? nullptr : scales.data<uint8_t>();
  const int8_t* amounts = shifts.data<int8_t>();
  check_per_channel(kernel, "scales", scales, channels);
  check_per_channel(kernel, "shifts", shifts, channels);
  check_width(kernel, "output_bits", output_bits);
  check_width(kernel, "buffer_bits", buffer_bits, 1, 63);
  // Widths 1 to 4 are unsigned, so output_bits 4 gives [0, 15]; other widths use their signed
  // range.
  const bool is_unsigned = output_type(output_bits) == TensorType::uint8;
  const int64_t lo = is_unsigned ? 0 : signed_min(output_bits);
  const int64_t hi = is_unsigned ? (int64_t{1} << output_bits) - 1 : signed_max(output_bits);
  ChannelLanes lanes(channels, lo, hi);
  for (uint32_t c = 0; c < channels; ++c) {
    // Each channel's product saturates to the signed range of buffer_bits before it is shifted.
    lanes.set_scale(c, wide_scales ? scales16[c] : scales8[c], signed_min(buffer_bits), signed_max(buffer_bits));
  }
  // Amounts are read as int8: the sign gives the direction and right shifts round, matching
  // shift_value in the wide path.
  lanes.set_shifts(amounts, ShiftRule::signed_rounded);
  return lanes;
}

}  // namespace detail

std::shared_ptr<Dense> scale_out(const Dense& inputs, const Dense& scales, const Dense& shifts,
                                 int output_bits, int buffer_bits) {
  const char* kernel = "scale_out";
  const Shape shape = inputs.dimensions();
  const uint32_t channels = shape.back();
  const TensorType out_type = output_type(output_bits);
  // Every element is written below.
  std::shared_ptr<Dense> result = Dense::shared_for_overwrite(out_type, shape, Dense::Layout::RowMajor);
  const int32_t* in = inputs.data<int32_t>();
  // Up to 32 buffer bits, every saturated product fits an int32 lane, so the vectorised lanes
  // apply; wider buffers need 64-bit products.
  if (buffer_bits <= 32) {
    const ChannelLanes lanes = detail::scale_out_lanes(scales, shifts, output_bits, buffer_bits, channels);
    detail::apply_lanes(in, inputs.size(), lanes, true, static_cast<int32_t>(detail::signed_min(buffer_bits)),
                        static_cast<int32_t>(detail::signed_max(buffer_bits)), *result);
    return result;
  }
  // The checks below repeat those of scale_out_lanes in the same order.
  const bool wide_scales = output_bits == 16 && scales.type() == TensorType::uint16;
  const uint16_t* scales16 = wide_scales ? scales.data<uint16_t>() : nullptr;
  const uint8_t* scales8 = wide_scales ? nullptr : scales.data<uint8_t>();
  const int8_t* amounts = shifts.data<int8_t>();
  detail::check_per_channel(kernel, "scales", scales, channels);
  detail::check_per_channel(kernel, "shifts", shifts, channels);
  detail::check_width(kernel, "output_bits", output_bits);
  detail::check_width(kernel, "buffer_bits", buffer_bits, 1, 63);

  const bool is_unsigned = out_type == TensorType::uint8;
  const int64_t lo = is_unsigned ? 0 : detail::signed_min(output_bits);
  const int64_t hi = is_unsigned ? (int64_t{1} << output_bits) - 1 : detail::signed_max(output_bits);
  const uint64_t n = inputs.size();
  switch (out_type) {
    case TensorType::uint8:
      scale_out_wide(in, n, channels, scales16, scales8, amounts, buffer_bits, lo, hi, result->data<uint8_t>());
      break;
    case TensorType::int8:
      scale_out_wide(in, n, channels, scales16, scales8, amounts, buffer_bits, lo, hi, result->data<int8_t>());
      break;
    case TensorType::int16:
      scale_out_wide(in, n, channels, scales16, scales8, amounts, buffer_bits, lo, hi, result->data<int16_t>());
      break;
    // The default case covers every width other than 1 to 8 and 16, all of which output_type maps
    // to int32.
    default:
      scale_out_wide(in, n, channels, scales16, scales8, amounts, buffer_bits, lo, hi, result->data<int32_t>());
  }
  return result;
}

}  // namespace ops
}  // namespace lumeq
