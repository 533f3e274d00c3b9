#include "engine/activation_ops.h"

#include <cstdint>

#include "engine/op_inputs.h"
#include "engine/ops/activation.h"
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
  const std::shared_ptr<const Dense> steps = get_threshold_t16_from_act_steps(*layer.variables().get("act_step"));
  const auto bits = static_cast<uint8_t>(layer.params()->get("act_bits"));
  ops->push_back([thresholds, steps, bits](const std::vector<std::shared_ptr<const Dense>>& inputs,
                                           const Layer& owner) -> std::shared_ptr<const Dense> {
    return ops::quantized_activation(*input_slot(inputs, 0, owner), *thresholds, *steps, bits);
  });
}

void set_relu_activation_op(std::vector<Operation>* ops, const Layer& layer) {
  const int bits = layer.params()->get("post_op_buffer_bits");
  const std::shared_ptr<const Dense> max_value = layer.variables().get("max_value");
  const std::shared_ptr<const Dense> max_value_shift = layer.variables().get("max_value_shift");
  ops->push_back([bits, max_value, max_value_shift](const std::vector<std::shared_ptr<const Dense>>& inputs,
                                                    const Layer& owner) -> std::shared_ptr<const Dense> {
    const std::shared_ptr<const Dense> x = int32_of(input_slot(inputs, 0, owner));
    const std::shared_ptr<const Dense> m = int32_of(max_value);
    const std::shared_ptr<const Dense> clip = ops::lshift(*m, *max_value_shift, bits);
    return ops::relu_activation(*x, *clip);
  });
}

void set_lut_activation_op(std::vector<Operation>* ops, const Layer& layer) {
  const int bits = layer.params()->get("post_op_buffer_bits");
  const std::shared_ptr<const Dense> scales = layer.variables().get("activation_scales");
  const std::shared_ptr<const Dense> shift = layer.variables().get("activation_shift");
  const std::shared_ptr<const Dense> lut = layer.variables().get("lut_values");
  ops->push_back([bits, scales, shift, lut](const std::vector<std::shared_ptr<const Dense>>& inputs,
                                            const Layer& owner) -> std::shared_ptr<const Dense> {
    const std::shared_ptr<const Dense> x = int32_of(input_slot(inputs, 0, owner));
    const std::shared_ptr<const Dense> y = ops::scale_out(*x, *scales, *shift, kLutIndexBits, bits);
    return ops::look_up(*lut, *y);
  });
}

}  // namespace sw
}  // namespace lumeq
