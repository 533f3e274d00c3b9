// Fully connected kernels of the first-generation layers.
#pragma once

#include <cstdint>
#include <memory>

#include "model/dense.h"

namespace lumeq {
namespace ops {

// Event-driven product of unsigned activations (any shape, E elements) with
// int8 weights stored at N * k(e) + n, k(e) being the element's ColMajor
// position. Sums wrap at 32 bits, then saturate to `bits`. Result (1, 1, N).
// Refuses `weights` holding fewer than N * E values.
std::shared_ptr<Dense> dot_product(const Dense& spikes, uint32_t num_neurons, const Dense& weights,
                                   int bits);

// The activations re-enumerated in ColMajor order, the order of the first
// index of the fully connected weights. Result uint8 (1, 1, E).
std::shared_ptr<Dense> get_relevant_spikes_fc(const Dense& spikes);

}  // namespace ops
}  // namespace lumeq
