/*
 * Validates only buffer_bits, capped at 44, in the constructor. build takes exactly two inbound
 * layers and picks out the StatefulRecurrent one and the InputData one by type. It requires the
 * recurrent output to be wider than 16 bits, the data to be signed 16-bit, and both shapes to be
 * equal. It then keeps a single time step in the output and creates per-channel input scales,
 * shifts and thresholds.
 */
#include "layers/wisp_post_processing.h"

#include <stdexcept>

#include "layers/layer_checks.h"

namespace lumeq {
namespace {

constexpr int kMaxBufferBits = 44;
constexpr uint8_t kDataBits = 16;

}  // namespace

WispPostProcessing::WispPostProcessing(std::unique_ptr<LayerParams> params, const std::string& name)
    : CatalogueLayer(LayerType::WispPostProcessing, std::move(params), name) {
  LayerParamsImpl& entries = params_impl();
  layer_checks::bits_in_range(entries, "buffer_bits", kMaxBufferBits);
  entries.validate_keys({"buffer_bits"});
}

void WispPostProcessing::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  check_inbound_count(inbounds, 2);
  std::shared_ptr<Layer> recurrent;
  std::shared_ptr<Layer> data;
  // When both inbound layers have the same type, the later one overwrites the earlier and the
  // other pointer stays null, so the check below throws.
  for (const auto& inbound : inbounds) {
    switch (inbound->params()->layer_type()) {
      case LayerType::InputData: data = inbound; break;
      case LayerType::StatefulRecurrent: recurrent = inbound; break;
      default: break;
    }
  }
  if (!recurrent || !data) {
    throw std::runtime_error("WispPostProcessing requires two inbounds layers of type StatefulRecurrent and InputData.");
  }
  // The base build gets the layers in this fixed order, so input dimension 0 is the recurrent
  // layer's and dimension 1 is the data's.
  LayerImpl::build({recurrent, data});
  if (recurrent->output_bits() <= kDataBits) {
    throw std::runtime_error("The StatefulRecurrent inbound layer ('" + recurrent->get_name() +
                             "') of a WispPostProcessing must have output bits > 16.");
  }
  if (!data->output_signed() || data->output_bits() != kDataBits) {
    throw std::runtime_error("The InputData inbound layer ('" + data->get_name() +
                             "') of a WispPostProcessing must be signed 16-bit.");
  }
  const std::vector<Shape> dims = input_dimensions();
  if (dims[0] != dims[1]) {
    throw std::invalid_argument("All WispPostProcessing inputs should have the same output_size.");
  }
  const Shape input = input_shape(3);
  // The time dimension collapses to one step: an input {1, 24, 10} gives the output {1, 1, 10}.
  set_output_dimensions(Shape{input[0], 1, input[2]});
  const uint32_t channels = input.back();
  add_variable("input_scales", TensorType::uint16, Shape{channels});
  add_variable("input_shift", TensorType::int8, Shape{channels});
  add_variable("threshold", TensorType::uint16, Shape{channels});
}

}  // namespace lumeq
