// Quantize kernel of the Quantizer layer: raw inputs to integer activations.
#pragma once

#include <cstdint>
#include <memory>

#include "model/dense.h"

namespace lumeq {
namespace ops {

// Quantizes `inputs` element by element, channel c being the last dimension
// (after moving channels last when `channels_first`: a (C, H, W) input gives
// an (H, W, C) result). Float inputs: round(x * scales[c]) + zero_points[c],
// the product in single precision and rounded half away from zero, then
// clamped to the output range of `bits` (signed: -2^(bits-1) to 2^(bits-1) - 1,
// unsigned: 0 to 2^bits - 1); a NaN product counts as 0. Integer inputs are
// only clamped; scales and zero points are checked for their types but unused.
// Instantiated for (float, signed char), (float, unsigned char),
// (signed char, signed char) and (unsigned char, unsigned char).
// Refused with std::invalid_argument: bits outside 1..8, per-channel operands
// shorter than C. A channels-first input of another rank than 3:
// std::runtime_error "Dense::transpose only supports 3D tensors.".
// round(x * scale) in single precision, half away from zero; NaN gives 0 and
// values beyond the 32-bit range are limited to just past it (every caller
// clamps to a narrower range afterwards).
int64_t round_scaled(float x, float scale);

template <typename In, typename Out>
std::shared_ptr<Dense> quantize(const Dense& inputs, const Dense& scales, const Dense& zero_points,
                                bool channels_first, int bits);

extern template std::shared_ptr<Dense> quantize<float, signed char>(const Dense&, const Dense&,
                                                                    const Dense&, bool, int);
extern template std::shared_ptr<Dense> quantize<float, unsigned char>(const Dense&, const Dense&,
                                                                      const Dense&, bool, int);
extern template std::shared_ptr<Dense> quantize<signed char, signed char>(const Dense&,
                                                                          const Dense&,
                                                                          const Dense&, bool,
                                                                          int);
extern template std::shared_ptr<Dense> quantize<unsigned char, unsigned char>(const Dense&,
                                                                              const Dense&,
                                                                              const Dense&, bool,
                                                                              int);

}  // namespace ops
}  // namespace lumeq
