/*
 * Checks the recurrent layer's parameters in its constructor: it drops two keys left at 1,
 * requires three counts to be strictly positive, range-checks the bit widths and then rejects
 * unknown keys. build accepts only an InputData or another StatefulRecurrent inbound. It derives
 * the output shape from the input's time steps, the subsample factor and output_channels, then
 * creates the projection, state, shift, bias, activation and scale variables and records a MAC
 * count.
 */
#include "layers/stateful_recurrent.h"

#include <stdexcept>

#include "layers/layer_checks.h"

namespace lumeq {
namespace {

// Keys older model files carry with the value 1; they mean nothing more.
void drop_tolerated_key(LayerParamsImpl& params, const char* key) {
  // Only the value 1 is erased. Any other value stays and then fails validate_keys, because
  // neither key is in the accepted list.
  if (params.has(key) && params.get(key) == 1) {
    params.erase(key);
  }
}

}  // namespace

StatefulRecurrent::StatefulRecurrent(std::unique_ptr<LayerParams> params, const std::string& name)
    : CatalogueLayer(LayerType::StatefulRecurrent, std::move(params), name) {
  LayerParamsImpl& entries = params_impl();
  drop_tolerated_key(entries, "upshape");
  drop_tolerated_key(entries, "downshape");
  // Because subsample is checked as strictly positive here, the divisions by it in build cannot
  // divide by zero.
  layer_checks::positive(entries, "subsample", "The subsample parameter must be strictly positive.");
  layer_checks::positive(entries, "stateful_channels", "The stateful_channels parameter must be strictly positive.");
  layer_checks::positive(entries, "output_channels", "The output_channels parameter must be strictly positive.");
  for (const char* key : {"buffer_bits", "output_bits", "post_op_buffer_bits"}) {
    layer_checks::bits_in_range(entries, key);
  }
  // The state is saturated to this width in 32-bit words (an absent key is
  // reported by the key check).
  if (entries.has("internal_state_bits")) {
    layer_checks::bits_in_range(entries, "internal_state_bits");
  }
  entries.validate_keys({"activation", "buffer_bits", "internal_state_bits", "output_bits", "output_channels",
                         "post_op_buffer_bits", "stateful_channels", "subsample"});
}

void StatefulRecurrent::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  check_inbound_count(inbounds, 1);
  const LayerType inbound_type = inbounds[0]->params()->layer_type();
  // The first layer of a chain reads InputData, and each later one reads the previous recurrent
  // layer.
  if (inbound_type != LayerType::StatefulRecurrent && inbound_type != LayerType::InputData) {
    throw std::invalid_argument(get_name() +
                                " : Inbound must be InputData for the first StatefulRecurrent layer. Otherwise it "
                                "should be another StatefulRecurrent layer.");
  }
  LayerImpl::build(inbounds);
  const Shape input = input_shape(3);
  // Reads the input shape as (1, time steps, channels), the same layout this layer gives its own
  // output.
  const uint32_t steps = input[1];
  const uint32_t channels = input[2];
  const auto states = static_cast<uint32_t>(param("stateful_channels"));
  const auto outputs = static_cast<uint32_t>(param("output_channels"));
  const auto subsample = static_cast<uint32_t>(param("subsample"));
  // For example, 96 steps with subsample 4 give an output {1, 24, output_channels}, while 100
  // steps with subsample 3 throw.
  if (steps % subsample != 0) {
    throw std::runtime_error("Input time dimension (" + std::to_string(steps) + ") must be divisible by subsample (" +
                             std::to_string(subsample) + ".");
  }
  set_output_dimensions(Shape{1, steps / subsample, outputs});
  add_variable("in_proj", TensorType::int8, Shape{channels, states});
  add_variable("A_real", TensorType::int16, Shape{states});
  add_variable("A_imag", TensorType::int16, Shape{states});
  add_variable("out_proj", TensorType::int8, Shape{states, outputs});
  add_bias_variables(outputs, "bias");
  add_shift_var(channels, "input_shift");
  add_variable("new_state_shift", TensorType::int8, Shape{states});
  add_variable("internal_state_outputs_shift", TensorType::int8, Shape{states});
  const auto scale = add_variable("new_state_scale", TensorType::uint8, Shape{states});
  uint8_t* values = scale->data<uint8_t>();
  // Every state channel's new_state_scale starts at 1.
  for (uint32_t i = 0; i < states; ++i) {
    values[i] = 1;
  }
  add_activation_variables(outputs);
  add_scale_out_variables(outputs, "output");
  // Counts, per state channel, channels + 4 operations for each input step plus one per output
  // channel for each kept step. The widening to 64 bits avoids overflow. For example, 8 states, 96
  // steps, 16 channels, subsample 4 and 10 outputs give 8 * (96 * 20 + 24 * 10) = 17280.
  set_macs(uint64_t{states} * (uint64_t{steps} * (uint64_t{channels} + 4) + uint64_t{steps / subsample} * outputs));
}

}  // namespace lumeq
