/*
 * Builds the input layer for already-quantized data. The constructor checks the bit width, refuses
 * unknown keys, turns the three size parameters into a shape, and uses that shape as both input
 * and output. build accepts an optional inbound layer only if its sign and bit width match this
 * layer's.
 */
#include "layers/input_data.h"

#include <stdexcept>

#include "layers/layer_checks.h"

namespace lumeq {

InputData::InputData(std::unique_ptr<LayerParams> params, const std::string& name)
    : CatalogueLayer(LayerType::InputData, std::move(params), name) {
  const int bits = param("input_bits");
  // Only the low byte is tested here, so 256 is refused as 0; other out-of-range widths such as
  // 300 reach bits_in_range below.
  if (static_cast<uint8_t>(bits) == 0) {
    throw std::invalid_argument("Parameter input_bits cannot be 0.");
  }
  const int width = param("input_width");
  const int height = param("input_height");
  const int channels = param("input_channels");
  // Unknown keys are reported before the bit range, so a misspelled key shows up first.
  params_impl().validate_keys({"input_bits", "input_width", "input_height", "input_channels", "input_signed"});
  // Bit widths are 8-bit values: a wider one would silently wrap.
  layer_checks::bits_in_range(*this->params(), "input_bits");
  const Shape shape{layer_checks::input_size(width, "input_width"), layer_checks::input_size(height, "input_height"),
                    layer_checks::input_size(channels, "input_channels")};
  // Input and output share one shape because the layer computes nothing.
  set_input_dimensions({shape});
  set_output_dimensions(shape);
}

void InputData::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  // With no inbound layer, the sign and width checks are skipped.
  if (!inbounds.empty()) {
    if (inbounds[0]->output_signed() != output_signed()) {
      throw std::runtime_error("InputData sign incompatible with previous layer.");
    }
    if (inbounds[0]->output_bits() != output_bits()) {
      throw std::runtime_error("InputData bitwidth incompatible with previous layer.");
    }
  }
  LayerImpl::build(inbounds);
}

}  // namespace lumeq
