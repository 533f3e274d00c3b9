/*
 * Builds the activation operation appended to a layer's operation chain. The layer's variables and
 * activation type choose which kind, and the first-generation form wins whenever "threshold" is
 * present. The first-generation operation captures its tensors when it is built. The ReLU and LUT
 * operations only check at build time that their variables exist; each time they run they look
 * them up again in the owning layer, so later changes to those variables take effect.
 */
#include "engine/activation_ops.h"

#include <cstdint>

#include "engine/op_inputs.h"
#include "engine/ops/activation.h"
#include "engine/ops/convert.h"
#include "engine/ops/shift.h"
#include "model/layer_impl.h"

namespace lumeq {
namespace sw {
namespace {

// The LUT is indexed with values rescaled to this width.
constexpr int kLutIndexBits = 11;

}  // namespace

void set_layer_activation(const Layer& layer, std::vector<Operation>* ops) {
  if (!layer.has_activation()) {
    return;
  }
  // A layer holding "threshold" takes the first-generation path even if its activation is ReLU or
  // LUT; an activation of any other type appends nothing.
  if (layer.variables().has("threshold")) {
    set_activation_v1_op(ops, layer);
  } else if (layer.has_activation(ActivationType::ReLU)) {
    set_relu_activation_op(ops, layer);
  } else if (layer.has_activation(ActivationType::LUT)) {
    set_lut_activation_op(ops, layer);
  }
}

void set_activation_v1_op(std::vector<Operation>* ops, const Layer& layer) {
  const std::shared_ptr<const Dense> thresholds = layer.variables().get("threshold");
  // The step thresholds are derived from "act_step" once, here, so a later change to "act_step" is
  // not seen by the operation.
  const std::shared_ptr<const Dense> steps = get_threshold_t16_from_act_steps(*layer.variables().get("act_step"));
  const auto bits = static_cast<uint8_t>(layer.params()->get("act_bits"));
  ops->push_back([thresholds, steps, bits](const std::vector<std::shared_ptr<const Dense>>& inputs,
                                           const Layer& owner) -> std::shared_ptr<const Dense> {
    return ops::quantized_activation(*input_slot(inputs, 0, owner), *thresholds, *steps, bits);
  });
}

void set_relu_activation_op(std::vector<Operation>* ops, const Layer& layer) {
  const int bits = layer.params()->get("post_op_buffer_bits");
  // Refused here when absent; read when the operation runs, as they are then.
  layer.variables().get("max_value");
  layer.variables().get("max_value_shift");
  // The operation stores references to the variables rather than the tensors, and resolves them
  // against the owner it is called with.
  ops->push_back([bits, max_value = VariableRef("max_value"), max_value_shift = VariableRef("max_value_shift")](
                     const std::vector<std::shared_ptr<const Dense>>& inputs,
                     const Layer& owner) -> std::shared_ptr<const Dense> {
    const std::shared_ptr<const Dense> x = int32_of(input_slot(inputs, 0, owner));
    const Variables& vars = owner.variables();
    const std::shared_ptr<const Dense> m = ops::dense_int32_from_dense(max_value.in(vars));
    // The clip top is max_value shifted left by max_value_shift and brought to the post-op width;
    // for example, a max_value of 6 with a shift of 4 gives 96.
    const std::shared_ptr<const Dense> clip = ops::lshift(*m, max_value_shift.in(vars), bits);
    return ops::relu_activation(*x, *clip);
  });
}

void set_lut_activation_op(std::vector<Operation>* ops, const Layer& layer) {
  const int bits = layer.params()->get("post_op_buffer_bits");
  // All three are checked before the operation is appended, so a missing one fails while the chain
  // is built and not in the middle of a run.
  for (const char* name : {"activation_scales", "activation_shift", "lut_values"}) {
    layer.variables().get(name);  // refused here when absent
  }
  ops->push_back([bits, scales = VariableRef("activation_scales"), shift = VariableRef("activation_shift"),
                  lut = VariableRef("lut_values")](const std::vector<std::shared_ptr<const Dense>>& inputs,
                                                   const Layer& owner) -> std::shared_ptr<const Dense> {
    const std::shared_ptr<const Dense> x = int32_of(input_slot(inputs, 0, owner));
    const Variables& vars = owner.variables();
    // y carries the input rescaled to kLutIndexBits-wide values, which look_up then uses as
    // indices into lut_values.
    const std::shared_ptr<const Dense> y = ops::scale_out(*x, scales.in(vars), shift.in(vars), kLutIndexBits, bits);
    return ops::look_up(lut.in(vars), *y);
  });
}

}  // namespace sw
}  // namespace lumeq
