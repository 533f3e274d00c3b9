// Fixed-point shifts and rescaling: moving int32 accumulators between scales
// per channel, saturated to a bit width, exactly as the accelerator does.
//
// Per-channel operands hold one value per channel; element i of a tensor
// belongs to channel i mod C, C being its last dimension. Shift amounts
// above 31 in magnitude are refused with "Cannot perform a left shift higher
// than 31." or "Cannot perform a right shift higher than 31.".
#pragma once

#include <cstdint>
#include <memory>

#include "engine/ops/rescale_lanes.h"
#include "model/dense.h"

namespace lumeq {
namespace ops {

// x * 2^s saturated to the signed 64-bit range; s in [0, 31].
int64_t lshift_op(int64_t value, int amount);
// floor(x / 2^s); s in [0, 31].
int64_t floor_rshift_op(int64_t value, int amount);
// (x + 2^(s-1)) >> s: nearest, halves toward plus infinity; s in [0, 31].
int64_t rounded_rshift_op(int64_t value, int amount);
// Positive amount: lshift_op; negative: rounded_rshift_op by -amount.
int64_t shift_value(int64_t value, int amount);

// int32 `inputs` shifted per channel by uint8-family `shifts`, saturated to
// `bits` (1 to 32): left, floor right, rounded right.
std::shared_ptr<Dense> lshift(const Dense& inputs, const Dense& shifts, int bits);
// lshift(*dense_int32_from_dense(inputs), shifts, bits) in one pass, with
// the refusals of both in that order: `inputs` of any integer type.
std::shared_ptr<Dense> lshift_widened(const Dense& inputs, const Dense& shifts, int bits);
std::shared_ptr<Dense> rshift(const Dense& inputs, const Dense& shifts, int bits);
std::shared_ptr<Dense> rounded_rshift(const Dense& inputs, const Dense& shifts, int bits);

// int8 `shifts` (TensorType int8 exactly): left for amounts >= 0, floor right
// for negative ones; any other type: left shift by uint8-family amounts.
std::shared_ptr<Dense> shift(const Dense& inputs, const Dense& shifts, int bits);

// As `shift`, but negative int8 amounts round (shift_value); the result is
// int8 when `bits` is 8 or less, else int32.
std::shared_ptr<Dense> shift_out(const Dense& inputs, const Dense& shifts, int bits);

// Per channel c: p = inputs * scales[c] saturated to `buffer_bits`, then
// shift_value(p, shifts[c]), then clamped to the output range of
// `output_bits`: 1-4 uint8 [0, 2^b - 1]; 5-8 int8; 16 int16; else int32.
// `scales` is uint8-family, or uint16 for a 16-bit output; `shifts` int8.
std::shared_ptr<Dense> scale_out(const Dense& inputs, const Dense& scales, const Dense& shifts,
                                 int output_bits, int buffer_bits);

namespace detail {

// The element type scale_out gives for `output_bits`.
TensorType scale_out_type(int output_bits);

// The lanes scale_out applies to `channels` channels, after its operand
// checks, in its order; for a `buffer_bits` of 32 or less (the caller
// checks), with which products saturate to 32-bit lanes.
ChannelLanes scale_out_lanes(const Dense& scales, const Dense& shifts, int output_bits, int buffer_bits,
                             uint32_t channels);

}  // namespace detail

}  // namespace ops
}  // namespace lumeq
