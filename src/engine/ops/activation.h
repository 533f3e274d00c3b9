// Activation kernels: clipped ReLU, the threshold-and-step activation of the
// first-generation layers, and table look-up.
#pragma once

#include <cstdint>
#include <memory>

#include "model/dense.h"

namespace lumeq {
namespace ops {

// max(min(x, max_value[c]), 0) per channel; int32 in, int32 out.
std::shared_ptr<Dense> relu_activation(const Dense& inputs, const Dense& max_value);

// First-generation activation of int32 or uint8 potentials into unsigned
// levels of `bits` (1 to 8) bits: with d = x - thresholds[c] (32-bit wrap),
// 0 when d <= 0, else min(((16d - 1) * 2^bits) / (16 * steps[c]) + 1,
// 2^bits - 1) in unsigned 32-bit arithmetic. `steps` are the activation
// steps times 16. Other input types are refused.
std::shared_ptr<Dense> quantized_activation(const Dense& inputs, const Dense& thresholds,
                                            const Dense& steps, uint8_t bits);

// lut[H + x] for every element x, with H = floor(L / 2) and L the first
// dimension of `lut`; x outside [-H, H - 1] raises std::out_of_range.
std::shared_ptr<Dense> look_up(const Dense& lut, const Dense& inputs);

}  // namespace ops
}  // namespace lumeq
