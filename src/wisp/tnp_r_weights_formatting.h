// The FSRAM and TSRAM images of the TNP-R. An FSRAM word (64 bits) holds
// eight int8 weights of one projection row; a TSRAM word holds 51 bits. Both
// travel as two 32-bit words, the low half first. Every formatter appends
// to the vector it is given and leaves it unchanged when it fails.
#pragma once

#include <cstdint>
#include <vector>

#include "model/dense.h"

namespace lumeq {
namespace wisp {

// The projection words of `in_proj` (input channels x state channels), then
// those of `out_proj` (state channels x output channels).
void format_fsram_weights(std::vector<uint32_t>* out, const Dense& in_proj, const Dense& out_proj);

// One state-update word per element of `a_real`; the other tensors hold at
// least as many elements.
void format_tsram_state_updating_var(std::vector<uint32_t>* out, const Dense& a_imag, const Dense& a_real,
                                     const Dense& internal_state_outputs_shift, const Dense& new_state_scale,
                                     const Dense& new_state_shift);

// One output word per element of `scales` (uint8 or uint16); the other
// tensors hold at least as many elements.
void format_tsram_output_var(std::vector<uint32_t>* out, const Dense& scales, const Dense& shift, const Dense& bias,
                             const Dense& bias_shift);

// The output word of the post-processing stage.
void format_tsram_post_processing_output_var(std::vector<uint32_t>* out, uint16_t timesteps, uint16_t threshold);

// The input-shift words of one layer: eight 3-bit shifts to a word for 8-bit
// inputs, four (each written twice) for 16-bit inputs. Other input widths and
// shifts above 7 are refused.
void format_tsram_input_shift(std::vector<uint32_t>* out, const Dense& input_shift, uint8_t input_bits);

// The input-shift word of the post-processing stage: all zero.
void format_tsram_post_processing_input_shift(std::vector<uint32_t>* out);

}  // namespace wisp
}  // namespace lumeq
