/*
 * Builds the single operation of each merge layer. Add captures references to its variables and
 * parameters at set-up and resolves them against the layer on every call. Concatenate ignores the
 * layer and hands the whole input vector to the kernel.
 */
#include "engine/setup_merge.h"

#include "engine/op_inputs.h"
#include "engine/ops/merge.h"

namespace lumeq {
namespace sw {

void set_add_operations(std::vector<Operation>* ops) {
  // The references are built once and captured; each call resolves them against the layer's
  // current variables and parameters.
  ops->push_back([a_shift = VariableRef("a_shift"), b_shift = VariableRef("b_shift"),
                  output_shift = VariableRef("output_shift"), buffer_bits_ref = ParamRef("buffer_bits"),
                  output_bits_ref = ParamRef("output_bits")](const std::vector<std::shared_ptr<const Dense>>& inputs,
                                                             const Layer& layer) -> std::shared_ptr<const Dense> {
    const LayerParams& params = *layer.params();
    const int buffer_bits = buffer_bits_ref.in(params);
    // The kernel reads any integer type as its int32 value in place.
    const Dense& a = *input_slot(inputs, 0, layer);
    const Dense& b = *input_slot(inputs, 1, layer);
    const Variables& vars = layer.variables();
    const Dense& a_shifts = a_shift.in(vars);
    const Dense& b_shifts = b_shift.in(vars);
    const Dense& output_shifts = output_shift.in(vars);
    const int output_bits = output_bits_ref.in(params);
    // The output width comes before the buffer width in the kernel's argument order.
    return ops::add(a, b, a_shifts, b_shifts, output_shifts, output_bits, buffer_bits);
  });
}

void set_concatenate_operations(std::vector<Operation>* ops) {
  // Every input is passed, so the number of inputs joined is whatever the node supplies; nothing
  // is checked here.
  ops->push_back([](const std::vector<std::shared_ptr<const Dense>>& inputs,
                    const Layer&) -> std::shared_ptr<const Dense> { return ops::concatenate_last_dim(inputs); });
}

}  // namespace sw
}  // namespace lumeq
