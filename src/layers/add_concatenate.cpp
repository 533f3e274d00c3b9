/*
 * Constructs and builds the Add and Concatenate layers. Each constructor fixes its parameter
 * entries and limits the keys it accepts. Each build checks the two inbound layers' shapes, signs
 * and bit widths against the first inbound, sets the output dimensions and, for Add, declares the
 * per-channel shift variables.
 */
#include "layers/add_concatenate.h"

#include <stdexcept>

#include "layers/layer_checks.h"

namespace lumeq {
namespace {

constexpr uint8_t kMaxAddInputBits = 8;
// With only unsigned inputs, an output_bits of this value is refused, so 31 is the most allowed
// then.
constexpr uint8_t kUnsignedMaxBits = 32;

}  // namespace

Add::Add(std::unique_ptr<LayerParams> params, const std::string& name)
    : CatalogueLayer(LayerType::Add, std::move(params), name) {
  LayerParamsImpl& entries = params_impl();
  // Put in before the bit check and the key validation, which lists this key.
  entries.insert("post_op_buffer_bits", 32);
  layer_checks::output_buffer_bits(entries);
  // Only an activation of 0 is removed, since "activation" is not among the keys validated below.
  if (entries.has("activation") && entries.get("activation") == 0) {
    entries.erase("activation");
  }
  entries.validate_keys({"buffer_bits", "output_bits", "post_op_buffer_bits"});
}

void Add::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  check_inbound_count(inbounds, 2);
  LayerImpl::build(inbounds);
  // The first inbound's dimensions are the reference, and an empty shape is reported as a size
  // mismatch.
  const Shape input = input_dimensions().front();
  if (input.empty()) {
    throw std::invalid_argument("All Add inputs should have the same output_size.");
  }
  const uint8_t bits = input_bits();
  // The inputs count as signed when either one is; only two unsigned inputs bring the 31-bit
  // limit.
  const bool inputs_signed = inbounds[0]->output_signed() || inbounds[1]->output_signed();
  if (!inputs_signed && param("output_bits") == kUnsignedMaxBits) {
    throw std::invalid_argument("when incoming layers' outputs are both unsigned, Add layer's maximum output_bits is 31.");
  }
  if (bits > kMaxAddInputBits) {
    throw std::runtime_error("Add layer cannot be added if incoming layers' outputs requires more than " +
                             std::to_string(kMaxAddInputBits) + " bits.");
  }
  // The second input must match the first exactly, for example 4x4x8 with 4x4x8.
  if (inbounds[1]->output_dimensions() != input) {
    throw std::invalid_argument("All Add inputs should have the same output_size.");
  }
  set_output_dimensions(input);
  // The last dimension sizes one shift per channel for each input and for the output.
  const uint32_t channels = input.back();
  add_shift_var(channels, "a_shift");
  add_shift_var(channels, "b_shift");
  add_variable("output_shift", TensorType::int8, Shape{channels});
}

Concatenate::Concatenate(std::unique_ptr<LayerParams> params, const std::string& name)
    : CatalogueLayer(LayerType::Concatenate, std::move(params), name) {
  // No parameter: a stray key (such as "layer_type") would otherwise be
  // written to model files with the layer.
  params_impl().validate_keys({});
}

void Concatenate::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  check_inbound_count(inbounds, 2);
  LayerImpl::build(inbounds);
  const Shape first = input_shape(3);
  // The first inbound sets the sign and bit width that every inbound, the first included, must
  // share.
  inputs_signed_ = inbounds[0]->output_signed();
  const uint8_t bits = inbounds[0]->output_bits();
  uint32_t channels = 0;
  for (const auto& inbound : inbounds) {
    const Shape shape = inbound->output_dimensions();
    // Only the first two dimensions must agree, and shapes with fewer than three dimensions are
    // refused.
    if (shape.size() < 3 || shape[0] != first[0] || shape[1] != first[1]) {
      throw std::invalid_argument(
          "All Concatenate inbound layers should produce output shapes with the same first two dimensions");
    }
    // Channels add up: inputs of 4x4x8 and 4x4x16 give an output of 4x4x24.
    channels += shape[2];
    if (inbound->output_signed() != inputs_signed_) {
      throw std::invalid_argument("All Concatenate inbound layers should produce the same signs");
    }
    if (inbound->output_bits() != bits) {
      throw std::invalid_argument("All Concatenate inbound layers should have the same output_bits");
    }
  }
  if (!inputs_signed_ && bits == kUnsignedMaxBits) {
    throw std::invalid_argument(
        "when incoming layers' outputs are both unsigned, Concatenate layer's maximum output_bits is 31");
  }
  set_output_dimensions(Shape{first[0], first[1], channels});
}

}  // namespace lumeq
