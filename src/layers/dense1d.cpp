/*
 * Builds a dense layer that treats its input as one flat vector. The constructor inserts the
 * default bit widths, checks units and the three output-side bit widths, then refuses unknown
 * keys. build takes exactly one inbound and reads its three-dimensional shape. It declares a
 * 1x1xunits output, the MAC count, and the weights, bias, shift, activation and output-scale
 * variables.
 */
#include "layers/dense1d.h"

#include "layers/layer_checks.h"

namespace lumeq {

Dense1D::Dense1D(std::unique_ptr<LayerParams> params, const std::string& name)
    : CatalogueLayer(LayerType::Dense1D, std::move(params), name) {
  // Must come before output_buffer_bits, which requires post_op_buffer_bits; the default inserted
  // here supplies it when the caller left it out.
  layer_checks::insert_default_bits(params_impl());
  layer_checks::positive(*this->params(), "units", "The units parameter must be strictly positive");
  layer_checks::output_buffer_bits(*this->params());
  params_impl().validate_keys(
      {"activation", "buffer_bits", "output_bits", "post_op_buffer_bits", "units", "weights_bits"});
}

void Dense1D::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  check_inbound_count(inbounds, 1);
  LayerImpl::build(inbounds);
  const auto units = static_cast<uint32_t>(param("units"));
  const Shape input = input_shape(3);
  set_output_dimensions(Shape{1, 1, units});
  const uint32_t flat = input[0] * input[1] * input[2];
  // Widening the first factor makes the whole product 64-bit: 256x256x64 inputs times 1024 units
  // is 2^32, which would wrap to 0 in 32 bits.
  set_macs(uint64_t{input[0]} * input[1] * input[2] * units);
  const bool from_input_data = inbounds[0]->params()->layer_type() == LayerType::InputData;
  // An InputData inbound is declared as a flat vector, so 4x4x8 becomes 1x1x128; any other inbound
  // keeps its three dimensions.
  set_input_dimensions({from_input_data ? Shape{1, 1, flat} : Shape{input[0], input[1], input[2]}});
  add_variable("weights", layer_checks::v2_weights_type(param("weights_bits")), Shape{flat, units});
  add_bias_variables(units, "bias");
  add_shift_var(flat, "input_shift");
  add_activation_variables(units);
  add_scale_out_variables(units, "output");
}

}  // namespace lumeq
