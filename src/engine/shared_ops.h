// The operations several layer types share in their chains: the input
// shift, the bias addition and the output rescale. They capture only the
// names given to their set-ups and read everything else from the layer at
// every call.
#pragma once

#include <string>
#include <vector>

#include "engine/sw_node.h"

namespace lumeq {
namespace sw {

// How the next operation takes the shifted input.
enum class ShiftedInput {
  int32,        // int32 values only
  int32_or_u8,     // uint8 values as well: unshifted bytes are passed as they are
  int32_or_bytes,  // int8 and uint8 values as well, passed as they are when unshifted
};

// Appends: the int32 input shifted left per channel by the variable
// `variable`, saturated to "buffer_bits". With ShiftedInput::int32_or_u8, a
// uint8 input that the shift would only widen is handed on unchanged (the
// same values); with ShiftedInput::int32_or_bytes, an int8 one too.
void set_input_shift_op(std::vector<Operation>* ops, std::string variable,
                        ShiftedInput taken = ShiftedInput::int32);

// Appends: the input plus "bias" shifted left per channel by "bias_shift",
// saturated to the parameter named `bits_key`.
void set_bias_addition_op(std::vector<Operation>* ops, std::string bits_key);

// Appends: the input rescaled by "output_scales" and "output_shift" from
// "post_op_buffer_bits" (or "buffer_bits" without it) to "output_bits".
void set_layer_scale_out_op(const Layer& layer, std::vector<Operation>* ops);

}  // namespace sw
}  // namespace lumeq
