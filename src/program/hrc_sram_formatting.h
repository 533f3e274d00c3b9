// Word images of the HRC memories: input-convolution weights, one image per
// colour SRAM, and the per-filter output stage.
#pragma once

#include <cstdint>
#include <vector>

#include "model/dense.h"

namespace lumeq {

// The int8 "weights" of an input convolution, (K, K, C, F) row-major or
// (F, C, K, K) column-major with C 1 or 3, as three images (R, G, B) of
// three-word lines of nine weights.
std::vector<std::vector<uint32_t>> format_hrc_weights(const Dense& weights);

// Two words per filter: output shift, scale, clipping and bias of a layer
// whose activation is not a look-up table. The max-value tensors may be null.
std::vector<uint32_t> format_hrc_activations(const Dense& output_shift, const Dense& output_scales,
                                             const Dense* max_value_shift, const Dense* max_value,
                                             const Dense& bias_shift, const Dense& bias);

// Two words per filter: the output stage of a layer whose activation is a
// look-up table.
std::vector<uint32_t> format_hrc_lut_variables(const Dense& output_scales, const Dense& bias, const Dense& bias_shift,
                                               const Dense& output_shift, const Dense& activation_shift,
                                               const Dense& activation_scales);

}  // namespace lumeq
