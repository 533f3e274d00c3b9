/*
 * Defines two layer types, each validated in its constructor. Quantizer checks its bit width,
 * input sizes and keys. It then sets its input and output shapes at once and creates one scale
 * (set to 1) and one zero point per output channel. Its build only refuses inbound layers.
 * Dequantizer accepts no key at all and waits for build to copy the shape of its single inbound
 * layer and create its per-channel scales.
 */
#include "layers/quantizers.h"

#include <stdexcept>

#include "layers/layer_checks.h"

namespace lumeq {
namespace {

// Writes 1.0 into every element of a float32 variable, so freshly added scales start at 1 rather
// than at whatever add_variable leaves in them.
void fill_ones(Dense& scales) {
  float* values = scales.data<float>();
  for (uint64_t i = 0; i < scales.size(); ++i) {
    values[i] = 1.0f;
  }
}

}  // namespace

Quantizer::Quantizer(std::unique_ptr<LayerParams> params, const std::string& name)
    : CatalogueLayer(LayerType::Quantizer, std::move(params), name) {
  const int bits = param("output_bits");
  if (bits != 4 && bits != 8) {
    throw std::invalid_argument("The parameter bitwidth should be 4 or 8.");
  }
  const int width = param("input_width");
  const int height = param("input_height");
  const int channels = param("input_channels");
  params_impl().validate_keys(
      {"channels_first", "input_channels", "input_height", "input_width", "output_bits", "output_signed"});
  const Shape input{layer_checks::input_size(width, "input_width"), layer_checks::input_size(height, "input_height"),
                    layer_checks::input_size(channels, "input_channels")};
  set_input_dimensions({input});
  // With channels_first the dimensions rotate: an input {32, 24, 3} gives the output {24, 3, 32}.
  // Without it the output is {32, 24, 3}.
  const Shape output = param("channels_first") != 0 ? Shape{input[1], input[2], input[0]} : input;
  set_output_dimensions(output);
  // Both per-channel variables are sized by the output's last dimension, so the {32, 24, 3}
  // example gets 3 scales without channels_first and 32 with it.
  fill_ones(*add_variable("scales", TensorType::float32, Shape{output.back()}));
  add_variable("zero_points", TensorType::uint8, Shape{output.back()});
}

void Quantizer::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  // Any inbound layer is an error, which keeps the Quantizer at the start of the graph.
  if (!inbounds.empty()) {
    throw std::runtime_error("Quantizer must be first layer.");
  }
  LayerImpl::build(inbounds);
}

Dequantizer::Dequantizer(std::unique_ptr<LayerParams> params, const std::string& name)
    : CatalogueLayer(LayerType::Dequantizer, std::move(params), name) {
  // No parameter: a stray key (such as "layer_type") would otherwise be
  // written to model files with the layer.
  params_impl().validate_keys({});
}

void Dequantizer::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  check_inbound_count(inbounds, 1);
  LayerImpl::build(inbounds);
  // The shape is read only after the base build, because it comes from the inbound layer.
  const Shape input = input_shape(1);
  set_output_dimensions(input);
  fill_ones(*add_variable("scales", TensorType::float32, Shape{input.back()}));
}

}  // namespace lumeq
