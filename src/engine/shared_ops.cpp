#include "engine/shared_ops.h"

#include "engine/op_inputs.h"
#include "engine/ops/merge.h"
#include "engine/ops/shift.h"

namespace lumeq {
namespace sw {
namespace {

// Keys read for every sample, made once: a name longer than the strings
// kept inline would cost an allocation per read.
const std::string kBufferBits = "buffer_bits";
const std::string kOutputBits = "output_bits";
const std::string kPostOpBufferBits = "post_op_buffer_bits";

// Whether the input shift moves no value: a zero shift for every channel
// and a width that holds every value of `a`'s type (int32 at 32 bits,
// unsigned bytes from 9 bits, signed ones from 8).
bool shifts_nothing(const Dense& a, const Dense& shifts, int bits) {
  const TensorType type = a.type();
  const bool fits = bits <= 32 && ((type == TensorType::int32 && bits == 32) ||
                                   (type == TensorType::uint8 && bits >= 9) || (type == TensorType::int8 && bits >= 8));
  if (!fits || a.layout() != Dense::Layout::RowMajor || shifts.type() != TensorType::uint8 ||
      a.dimensions().empty() || shifts.size() < a.dimensions().back()) {
    return false;
  }
  const uint8_t* amounts = shifts.data<uint8_t>();
  const uint32_t channels = a.dimensions().back();
  uint8_t any = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    any |= amounts[c];
  }
  return any == 0;
}

}  // namespace

void set_input_shift_op(std::vector<Operation>* ops, std::string variable, ShiftedInput taken) {
  const bool u8_taken = taken != ShiftedInput::int32;
  const bool s8_taken = taken == ShiftedInput::int32_or_bytes;
  ops->push_back([shifts_ref = VariableRef(std::move(variable)), bits_ref = ParamRef(kBufferBits), u8_taken, s8_taken](
                     const std::vector<std::shared_ptr<const Dense>>& inputs,
                     const Layer& layer) -> std::shared_ptr<const Dense> {
    const std::shared_ptr<const Dense>& a = input_slot(inputs, 0, layer);
    const Dense& shifts = shifts_ref.in(layer.variables());
    const int bits = bits_ref.in(*layer.params());
    if (shifts_nothing(*a, shifts, bits)) {
      // a itself, or bytes widened without the shift's lanes
      const TensorType type = a->type();
      return (u8_taken && type == TensorType::uint8) || (s8_taken && type == TensorType::int8) ? a : int32_of(a);
    }
    return ops::lshift_widened(*a, shifts, bits);
  });
}

void set_bias_addition_op(std::vector<Operation>* ops, std::string bits_key) {
  ops->push_back([bits_ref = ParamRef(std::move(bits_key)), bias = VariableRef("bias"), shift = VariableRef("bias_shift")](
                     const std::vector<std::shared_ptr<const Dense>>& inputs,
                     const Layer& layer) -> std::shared_ptr<const Dense> {
    const Dense& x = *input_slot(inputs, 0, layer);
    const Variables& vars = layer.variables();
    const Dense& bias_values = bias.in(vars);
    const Dense& shifts = shift.in(vars);
    const int bits = bits_ref.in(*layer.params());
    return ops::add(x, bias_values, shifts, bits);
  });
}

void set_layer_scale_out_op(const Layer&, std::vector<Operation>* ops) {
  ops->push_back([scales = VariableRef("output_scales"), shift = VariableRef("output_shift")](
                     const std::vector<std::shared_ptr<const Dense>>& inputs,
                     const Layer& layer) -> std::shared_ptr<const Dense> {
    const Dense& x = *input_slot(inputs, 0, layer);
    const Variables& vars = layer.variables();
    const Dense& scale_values = scales.in(vars);
    const Dense& shifts = shift.in(vars);
    const LayerParams& params = *layer.params();
    const int out_bits = params.get(kOutputBits);
    const int in_bits = params.has(kPostOpBufferBits) ? params.get(kPostOpBufferBits) : params.get(kBufferBits);
    return ops::scale_out(x, scale_values, shifts, out_bits, in_bits);
  });
}

}  // namespace sw
}  // namespace lumeq
