// The small memories of a v2 CNP or TNP-B NP besides its registers: the
// per-neuron variable records, the per-channel input shifts, the merge
// shifts of a layer fed by an Add or a Concatenate and the activation
// look-up table.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/dense.h"

namespace lumeq {
namespace v2 {

// Two words per neuron from `start_neuron` on, `count` neurons; the tensors
// are indexed by absolute neuron number and any of them may be null (its
// bits stay 0). Panics on a tensor of the wrong element type, an output
// shift outside -32..31, a bias shift or max-value shift above 31, and an
// index past a tensor's last element.
std::vector<uint32_t> format_cnp_tnp_variables(const Dense* max_value, const Dense* max_value_shift,
                                               const Dense* activation_shift, const Dense* activation_scales,
                                               const Dense* output_shift, const Dense* bias_shift,
                                               const Dense* bias, const Dense* output_scales,
                                               uint32_t start_neuron, uint32_t count);

// One byte per input channel (uint8 shifts), `count` channels from
// `first_channel` (count 0: every element), padded to whole 8-byte groups.
std::vector<uint32_t> format_input_shift(const Dense& shift, uint32_t first_channel, uint32_t count);
std::vector<uint32_t> format_input_shift(const Dense& shift);

// Input-shift memory entries (24-bit, eight channels each) the tensor needs.
uint32_t cnp_tnp_input_shift_24b_size(const Dense& shift);

// One byte per output channel, padded to whole words: |a - b|, the 3-bit
// code of max(a, b) + o, and whether b >= a. Throws std::invalid_argument
// for a missing tensor when channels are asked for.
std::vector<uint32_t> format_merge_layer_shift(const std::shared_ptr<const Dense>& a_shift,
                                               const std::shared_ptr<const Dense>& b_shift,
                                               const std::shared_ptr<const Dense>& output_shift,
                                               uint32_t first_channel, uint32_t count);

// 1024 words of two 14-bit entries of an int32 table of 2048 entries.
// Throws std::runtime_error "Wrong size for LUT." for another size (or no
// table).
std::vector<uint32_t> format_lut_values_for_cnp(const Dense* lut);

}  // namespace v2
}  // namespace lumeq
