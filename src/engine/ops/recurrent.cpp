/*
 * Integer kernels for a per-channel complex recurrence and for time subsampling of int32 (1, T, N)
 * tensors. update_internal_state checks its operands, then walks the steps in order. It carries
 * each channel's real and imaginary state from one step to the next through the caller's state
 * tensors, and copies every new state into two freshly allocated trajectory tensors. subsampling
 * copies whole rows of N channels.
 */
#include "engine/ops/recurrent.h"

#include <cstring>

#include "engine/ops/int_math.h"
#include "engine/ops/kernel_checks.h"
#include "engine/ops/shift.h"

namespace lumeq {
namespace ops {
namespace {

using kernel_checks::require;
using detail::saturate;

// Reads the n-th amount as int8 or uint8 according to is_signed, widened to int64 so that negative
// int8 amounts stay negative.
int64_t shift_amount(const Dense& shifts, bool is_signed, uint32_t n) {
  return is_signed ? shifts.data<int8_t>()[n] : shifts.data<uint8_t>()[n];
}

// Per-channel rescale of the state: the int8 form shifts left for positive
// amounts and right with rounding for negative ones, the uint8 form only left;
// the left shift saturates to the 64-bit range first.
int64_t rescale(int64_t x, int64_t amount, int bits) {
  return saturate(shift_value(x, static_cast<int>(amount)), bits);
}

}  // namespace

std::tuple<std::shared_ptr<Dense>, std::shared_ptr<Dense>> update_internal_state(
    const Dense& input, const Dense& shifts, Dense& state_real, Dense& state_imag,
    const Dense& A_real, const Dense& A_imag, int buffer_bits, int internal_state_bits) {
  const char* name = "update_internal_state";
  const Shape shape = input.dimensions();
  std::shared_ptr<Dense> real = Dense::shared(TensorType::int32, shape, Dense::Layout::RowMajor);
  std::shared_ptr<Dense> imag = Dense::shared(TensorType::int32, shape, Dense::Layout::RowMajor);
  state_real.check_type<int32_t>();
  state_imag.check_type<int32_t>();
  input.check_type<int32_t>();
  A_real.check_type<int16_t>();
  A_imag.check_type<int16_t>();
  // Any shifts type other than int8 is then checked to be uint8, so only these two kinds reach
  // shift_amount.
  const bool signed_shifts = shifts.type() == TensorType::int8;
  if (!signed_shifts) shifts.check_type<uint8_t>();
  detail::check_rank(name, "input", input, 3);
  detail::check_width(name, "buffer_bits", buffer_bits);
  detail::check_width(name, "internal_state_bits", internal_state_bits);
  const uint32_t steps = shape[1];
  const uint32_t channels = shape[2];
  for (const Dense* operand : {&shifts, static_cast<const Dense*>(&state_real),
                               static_cast<const Dense*>(&state_imag), &A_real, &A_imag}) {
    detail::check_per_channel(name, "a per-channel operand", *operand, channels);
  }
  // The state tensors are written in place below, so a tensor with no data pointer is refused
  // before any step runs.
  require(state_real.buffer()->data() != nullptr && state_imag.buffer()->data() != nullptr, name,
          "the state tensors must be writable");

  int32_t* re_state = state_real.data<int32_t>();
  int32_t* im_state = state_imag.data<int32_t>();
  const int16_t* ar = A_real.data<int16_t>();
  const int16_t* ai = A_imag.data<int16_t>();
  const int32_t* x = input.data<int32_t>();
  int32_t* re_out = real->data<int32_t>();
  int32_t* im_out = imag->data<int32_t>();
  const int b = buffer_bits;
  for (uint64_t t = 0; t < steps; ++t) {
    const uint64_t row = t * channels;
    for (uint32_t n = 0; n < channels; ++n) {
      const int64_t re = re_state[n];
      // Both parts are read before either is written, so im_next uses the previous step's real
      // part, not the one just computed.
      const int64_t im = im_state[n];
      const int64_t re_next =
          saturate(saturate(saturate(re * ar[n], b) - saturate(im * ai[n], b), b) + x[row + n], b);
      const int64_t im_next = saturate(saturate(im * ar[n], b) + saturate(re * ai[n], b), b);
      const int64_t amount = shift_amount(shifts, signed_shifts, n);
      re_state[n] = static_cast<int32_t>(rescale(re_next, amount, internal_state_bits));
      im_state[n] = static_cast<int32_t>(rescale(im_next, amount, internal_state_bits));
      // The trajectories receive the rescaled state, so step t of each output equals the state
      // left after that step.
      re_out[row + n] = re_state[n];
      im_out[row + n] = im_state[n];
    }
  }
  return {real, imag};
}

std::shared_ptr<Dense> subsampling(const Dense& input, uint32_t ratio) {
  kernel_checks::require(ratio >= 1, "subsampling", "ratio must be at least 1");
  detail::check_rank("subsampling", "input", input, 3);
  const Shape shape = input.dimensions();
  kernel_checks::require(shape[0] == 1, "subsampling", "input must be (1, T, N)");
  const uint32_t steps = shape[1];
  const uint32_t channels = shape[2];
  std::shared_ptr<Dense> out = Dense::shared(
      TensorType::int32, Shape{1, steps / ratio, channels}, Dense::Layout::RowMajor);
  input.check_type<int32_t>();
  out->check_type<int32_t>();
  const int32_t* src = input.data<int32_t>();
  int32_t* dst = out->data<int32_t>();
  // With ratio 1 every step is kept and the output has the input's shape, so a single copy of all
  // elements suffices.
  if (ratio == 1) {
    std::memcpy(dst, src, sizeof(int32_t) * input.size());
    return out;
  }
  const uint64_t row = channels;
  // r is the last step of group k. For T = 7 and ratio 3 the output holds 2 rows, copied from
  // steps 2 and 5; step 6 is dropped because its group is incomplete.
  for (uint64_t k = 0, r = ratio - 1; r < steps; ++k, r += ratio) {
    std::memcpy(dst + k * row, src + r * row, sizeof(int32_t) * row);
  }
  return out;
}

}  // namespace ops
}  // namespace lumeq
