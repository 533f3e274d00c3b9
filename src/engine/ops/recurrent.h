// Recurrent state and subsampling kernels of the StatefulRecurrent layer.
#pragma once

#include <cstdint>
#include <memory>
#include <tuple>

#include "model/dense.h"

namespace lumeq {
namespace ops {

// Runs the complex recurrence s <- rescale(s * A + x) over the T steps of an
// int32 (1, T, N) input. Per step and channel n, on 64-bit values with sat()
// saturating to buffer_bits:
//   re' = sat(sat(sat(re*ar) - sat(im*ai)) + x)
//   im' = sat(sat(im*ar) + sat(re*ai))
// then both are shifted by shifts[n] (int8: positive left, negative rounded
// right; uint8: left) and saturated to internal_state_bits; the state stays
// int32 whatever that width. `state_real` and `state_imag` (int32, N values)
// are updated in place and hold the last step's state afterwards. Returns the
// real and imaginary trajectories, int32 of the input's shape.
// Refused with std::invalid_argument: operands holding fewer than N values,
// widths outside 1..32. Shift amounts above 31 in magnitude: std::runtime_error
// "Cannot perform a left shift higher than 31." / "... right shift ...".
std::tuple<std::shared_ptr<Dense>, std::shared_ptr<Dense>> update_internal_state(
    const Dense& input, const Dense& shifts, Dense& state_real, Dense& state_imag,
    const Dense& A_real, const Dense& A_imag, int buffer_bits, int internal_state_bits);

// Keeps the last step of every group of `ratio` steps of an int32 (1, T, N)
// input: output (1, T / ratio, N) holds steps ratio - 1, 2*ratio - 1, ...
// A ratio of 0 is refused with std::invalid_argument; T < ratio panics with
// the Shape message of a zero dimension.
std::shared_ptr<Dense> subsampling(const Dense& input, uint32_t ratio);

}  // namespace ops
}  // namespace lumeq
