#include "program/io_variable_formatting.h"

#include "model/layer.h"

namespace lumeq {
namespace io {

namespace {

bool is(const Layer& layer, LayerType type) {
  return layer.params()->layer_type() == type;
}

// One value per element of the first dimension, in storage order.
template <typename T>
std::vector<T> copy_variable(const Layer& layer, const char* name) {
  const auto variable = layer.variables().get(name);
  const T* values = variable->data<T>();
  return std::vector<T>(values, values + variable->dimensions()[0]);
}

// Outputs of a first-generation layer without activation are not spikes
// but potentials that the host rescales.
bool carries_potentials(const Layer& layer) {
  return !layer.has_activation() && layer.ip_version() == IpVersion::v1;
}

}  // namespace

uint8_t input_bits(const Layer& first) {
  return is(first, LayerType::Quantizer) ? first.output_bits() : first.input_bits();
}

bool input_sign(const Layer& first) {
  if (is(first, LayerType::Quantizer)) {
    return first.output_signed();
  }
  if (first.input_bits() <= 4) {
    return false;
  }
  // The input convolution block takes unsigned inputs.
  return !first.is_mappable_on(hw::BasicType::HRC);
}

bool input_channels_first(const Layer& first) {
  return is(first, LayerType::Quantizer) && first.params()->get("channels_first") != 0;
}

std::vector<float> format_input_scales(const Layer& first) {
  return is(first, LayerType::Quantizer) ? copy_variable<float>(first, "scales") : std::vector<float>{};
}

std::vector<uint8_t> format_input_zero_points(const Layer& first) {
  return is(first, LayerType::Quantizer) ? copy_variable<uint8_t>(first, "zero_points") : std::vector<uint8_t>{};
}

std::vector<float> format_output_scales(const Layer& last) {
  if (is(last, LayerType::Dequantizer)) {
    return copy_variable<float>(last, "scales");
  }
  if (!carries_potentials(last)) {
    return {};
  }
  std::vector<float> scales = copy_variable<float>(last, "act_step");
  for (float& step : scales) {
    // A zero step stays 0 rather than becoming an infinity.
    if (step != 0.0f) {
      step = 1.0f / step;
    }
  }
  return scales;
}

std::vector<int32_t> format_output_shift(const Layer& last) {
  if (is(last, LayerType::Dequantizer)) {
    return std::vector<int32_t>(last.variables().get("scales")->dimensions()[0], 0);
  }
  if (!carries_potentials(last)) {
    return {};
  }
  return copy_variable<int32_t>(last, "threshold");
}

}  // namespace io
}  // namespace lumeq
