/*
 * Validates a TNP-R chain from its start layer. check_tnp_r_constraints follows next_layer links.
 * Each StatefulRecurrent layer is checked for bit widths, input shape, ReLU variables,
 * state/output/subsample limits and the start layer's state count. Any other layer reached must be
 * a final Dequantizer or WispPostProcessing. The walk stops once the status has failed. The
 * chain-length limit and the four TNP-R memory sizes are checked afterwards. All errors are
 * gathered into one MappingStatus.
 */
#include "wisp/tnp_r_constraint.h"

#include <string>

#include "mapping/text_format.h"
#include "model/bitwidth.h"
#include "wisp/tnp_r_chain.h"
#include "wisp/tnp_r_memory_size.h"

namespace lumeq {
namespace wisp {
namespace {

constexpr uint32_t kMaxStateChannels = 256;
constexpr uint32_t kMaxOutputChannels = 256;
constexpr uint32_t kMaxSubsample = 4;
constexpr uint32_t kMaxInputStepWords = 128;
constexpr uint32_t kMaxInputChannels8Bit = 256;
constexpr uint32_t kMaxInputChannelsWide = 128;
constexpr uint8_t kReluMaxValue = 127;
constexpr uint8_t kReluMaxValueShift = 31;
constexpr uint32_t kMinPostProcessingSteps = 3;
constexpr uint32_t kMaxPostProcessingSteps = 128;

std::string number(uint32_t value) { return std::to_string(value); }

// The layer that takes the chain's input: the model's first recurrent layer,
// or whichever layer the chain starts at when the layers before it run on the
// CPU; the TNP-R reads that layer's input as the chain input.
bool takes_chain_input(const Layer& layer, const Layer& start) {
  // True for the start layer itself, and also for a later recurrent layer that a host-side layer
  // feeds.
  return &layer == &start || is_first_stateful_recurrent(layer);
}

// The input width and channel limits of the layer taking the chain input, and
// the power-of-two time steps of every layer.
MappingStatus check_tnp_r_input_dimensions(const Layer& layer, bool chain_input) {
  MappingStatus status;
  if (chain_input) {
    const uint32_t bits = layer.input_bits();
    const uint32_t channels = input_channels(layer);
    if (!is_power_of_two(channels)) {
      status += MappingStatus::layer_error(
          layer, "The number of input channels must be a power of 2. (got " + number(channels) + ").");
    }
    // Example: 16-bit input with 256 channels gives 4096 bits, i.e. 128 words or 512 bytes, which
    // passes here but fails the 128-channel limit below. 8-bit input with 256 channels gives 64
    // words.
    const uint32_t step_words = input_step_words(bits, channels);
    if (step_words > kMaxInputStepWords) {
      status += MappingStatus::layer_error(
          layer, text::format("The maximum input size (timesteps * channels) is {} bytes (got {}).",
                              4 * kMaxInputStepWords, 4 * step_words));
    }
    // Every width other than 8, including 16, gets the 128-channel limit.
    const uint32_t limit = bits == 8 ? kMaxInputChannels8Bit : kMaxInputChannelsWide;
    if (channels > limit) {
      status += MappingStatus::layer_error(
          layer, text::format("The maximum input channels for {}-bit input is {} (got {}).", bits, limit, channels));
    }
  }
  // Time steps are checked on every layer, not only on the one taking the chain input.
  const uint32_t steps = input_timesteps(layer);
  if (!is_power_of_two(steps)) {
    status += MappingStatus::layer_error(layer, "Time steps must be a power of 2. (got " + number(steps) + ").");
  }
  return status;
}

// One failure at the first element of `name` that differs from `expected`.
MappingStatus check_relu_variable(const Layer& layer, const char* name, uint8_t expected) {
  // An absent variable passes.
  if (!layer.variables().has(name)) {
    return MappingStatus::success();
  }
  const auto tensor = layer.variables().get(name);
  const uint8_t* values = tensor->data<uint8_t>();
  // Stops at the first mismatch, so at most one error is reported per variable.
  for (uint64_t i = 0; i < tensor->size(); ++i) {
    if (values[i] != expected) {
      return MappingStatus::layer_error(
          layer, text::format(std::string("When activation is ReLU, all ") + name +
                                  " elements must be {} (got {} at index {}).",
                              expected, values[i], i));
    }
  }
  return MappingStatus::success();
}

MappingStatus check_tnp_r_relu_activation(const Layer& layer) {
  MappingStatus status;
  // Only ReLU layers are constrained: every max_value element must be 127 and every
  // max_value_shift element 31.
  if (!layer.has_activation(ActivationType::ReLU)) {
    return status;
  }
  status += check_relu_variable(layer, "max_value", kReluMaxValue);
  status += check_relu_variable(layer, "max_value_shift", kReluMaxValueShift);
  return status;
}

MappingStatus check_stateful_recurrent(const Layer& layer, const Layer& start, uint32_t reference_states) {
  const bool chain_input = takes_chain_input(layer, start);
  MappingStatus widths;
  widths += check_bitwidth(layer, 6, "new_state_shift", true);
  widths += check_bitwidth(layer, 8, "new_state_scale", true);
  widths += check_bitwidth(layer, 5, "internal_state_outputs_shift", true);
  MappingStatus status;
  status += widths;
  status += check_tnp_r_input_dimensions(layer, chain_input);
  status += check_tnp_r_relu_activation(layer);

  const uint32_t input_bits = layer.input_bits();
  // The chain input may be 8 or 16 bits; later layers may only take 8 bits.
  if (chain_input) {
    if (input_bits != 8 && input_bits != 16) {
      status += MappingStatus::layer_error(
          layer, "For the first StatefulRecurrent layer, input must be 8-bit or 16-bit. got( " +
                     number(input_bits) + ").");
    }
  } else if (input_bits != 8) {
    status += MappingStatus::layer_error(
        layer, "For intermediate StatefulRecurrent layer, input must be 8-bit. got( " + number(input_bits) + ").");
  }

  // A negative parameter reads as a large unsigned value and so breaks the 256 limit.
  const uint32_t states = unsigned_param(layer, "stateful_channels");
  if (states > kMaxStateChannels) {
    status += MappingStatus::layer_error(
        layer, "State channels exceeds max limit of " + number(kMaxStateChannels) + " for TNP-R.");
  }
  if (!is_power_of_two(states)) {
    status += MappingStatus::layer_error(layer, "State channels must be a power of 2. (got " + number(states) + ").");
  }
  // The reference is the start layer's own value, so the start always matches and each differing
  // later layer gets its own error.
  if (states != reference_states) {
    status += MappingStatus::layer_error(layer, "State channels must be the same for all stateful layers. Expected " +
                                                    number(reference_states) + "(got " + number(states) + ").");
  }
  if (unsigned_param(layer, "output_channels") > kMaxOutputChannels) {
    status += MappingStatus::layer_error(
        layer, "Output channels exceeds max limit of " + number(kMaxOutputChannels) + " for TNP-R.");
  }
  if (unsigned_param(layer, "subsample") > kMaxSubsample) {
    status += MappingStatus::layer_error(layer, "Subsample ratio exceeds max limit of " + number(kMaxSubsample) +
                                                    " for TNP-R. (got " +
                                                    std::to_string(layer.params()->get("subsample")) + ").");
  }
  const Layer* next = next_layer(&layer);
  // The layer is last when nothing follows it or the next layer is not recurrent. For example, a
  // recurrent layer feeding a Dequantizer must output 8, 28 or 32 bits.
  const bool last = next == nullptr || !is_stateful_recurrent(*next);
  const uint32_t output_bits = layer.output_bits();
  if (last && output_bits != 8 && output_bits != 28 && output_bits != 32) {
    status += MappingStatus::layer_error(
        layer, "For the last StatefulRecurrent layer, outputs must be 8-bit, 28-bit or 32-bit. (got " +
                   number(output_bits) + ").");
  }
  return status;
}

// The StatefulRecurrent layer that feeds a post-processing layer: its first
// inbound layer when that one runs on the TNP-R, else its second; null when
// there is no such layer.
std::shared_ptr<const Layer> recurrent_before(const Layer& layer) {
  // Example: inbounds {host layer, recurrent layer} give the second. A single inbound that is not
  // on the TNP-R gives null. The second inbound is returned without any check of its type.
  const auto inbounds = layer.inbound_layers();
  if (!inbounds.empty() && is_tnp_r_layer(*inbounds[0])) {
    return inbounds[0];
  }
  return inbounds.size() > 1 ? inbounds[1] : nullptr;
}

MappingStatus check_memory(const HardwareConstraints& constraints, const Layer& start) {
  struct Row {
    uint32_t (*size)(const Layer&);
    uint32_t limit;
    const char* message;
  };
  // One row per TNP-R memory. Each size is computed for the chain from start, and every error is
  // attached to start.
  const Row rows[] = {
      {get_tnpr_evsram_32b_size, constraints.evsram_32b_words,
       "EVSRAM size exceeds max limit of {} 32-bit words for TNP-R (got {})."},
      {get_tnpr_stsram_32b_size, constraints.stsram_32b_words,
       "STSRAM size exceeds max limit of {} 32-bit words for TNP-R (got {})."},
      {get_tnpr_fsram_64b_size, constraints.fsram_64b_words,
       "FSRAM size exceeds max limit of {} 64-bit words for TNP-R (got {})."},
      {get_tnpr_tsram_51b_size, constraints.tsram_51b_words,
       "TSRAM size exceeds max limit of {} 51-bit words for TNP-R (got {})."},
  };
  MappingStatus memory;
  for (const Row& row : rows) {
    const uint32_t size = row.size(start);
    // A size equal to the limit passes.
    if (row.limit < size) {
      memory += MappingStatus::layer_error(start, text::format(row.message, row.limit, size));
    }
  }
  return memory;
}

}  // namespace

MappingStatus check_post_processing_layer(const Layer& layer) {
  MappingStatus status;
  // A Dequantizer skips every post-processing rule.
  if (is_layer_of_type(layer, LayerType::Dequantizer)) {
    return status;
  }
  if (!is_post_processing(layer)) {
    // Other types get this error and still go through the shape checks below, so one layer can
    // collect several errors.
    status += MappingStatus::layer_error(layer,
                                         "Only a Dequantizer or a WispPostProcessing is allowed a the end of a serie "
                                         "of StatefulRecurrent layers.");
  }
  const uint32_t channels = input_channels(layer);
  const uint32_t steps = input_timesteps(layer);
  if (channels != 1) {
    status += MappingStatus::layer_error(
        layer, text::format("WispPostProcessing layer input must have a single channel (got {}).", channels));
  }
  // Allowed time steps run from 3 to 128 inclusive.
  if (steps < kMinPostProcessingSteps) {
    status += MappingStatus::layer_error(
        layer, text::format("Timesteps dimension must be at least {} (got {}).", kMinPostProcessingSteps, steps));
  } else if (steps > kMaxPostProcessingSteps) {
    status += MappingStatus::layer_error(
        layer, text::format("Timesteps dimension must be at most {} (got {}).", kMaxPostProcessingSteps, steps));
  }
  const auto recurrent = recurrent_before(layer);
  if (!recurrent) {
    // Without a recurrent predecessor only the shape checks apply.
    return status;
  }
  // Only element 0 of output_scales and of output_shift is read. The shift is read as signed, and
  // both errors are attached to the recurrent layer.
  const uint8_t scale = recurrent->variables().get("output_scales")->data<uint8_t>()[0];
  if (scale != 1) {
    status += MappingStatus::layer_error(
        *recurrent, text::format("Output scales must be 1 for the last StatefulRecurrent layer before a "
                                 "WispPostProcessing layer (got {}).",
                                 scale));
  }
  const int8_t shift = recurrent->variables().get("output_shift")->data<int8_t>()[0];
  if (shift != 0) {
    status += MappingStatus::layer_error(
        *recurrent, text::format("Output shift must be 0 for the last StatefulRecurrent layer before a "
                                 "WispPostProcessing layer (got {}).",
                                 shift));
  }
  return status;
}

MappingStatus check_tnp_r_constraints(const HardwareConstraints& constraints, const Layer& start) {
  const uint32_t reference_states = unsigned_param(start, "stateful_channels");
  MappingStatus result;
  uint32_t count = 0;
  // The loop ends after the layer that makes the status fail, so later layers are neither checked
  // nor counted.
  for (const Layer* layer = &start; layer != nullptr && !result.failed; layer = next_layer(layer)) {
    if (is_tnp_r_layer(*layer)) {
      ++count;
    }
    if (is_stateful_recurrent(*layer)) {
      result += check_stateful_recurrent(*layer, start, reference_states);
      // Recurrent layers skip the end-of-chain checks below.
      continue;
    }
    result += check_post_processing_layer(*layer);
    // The closing layer must have no outbound layers.
    if (!layer->outbound_layers().empty()) {
      result += MappingStatus::layer_error(*layer, "Dequantizer/WispPostProcessing must be the last layer.");
    }
  }
  if (count > kMaxChainLayers) {
    // This error concerns the whole chain, so it names no layer.
    result += MappingStatus::failure(
        "", text::format("A model cannot have more that {} StatefulRecurrent layers.", kMaxChainLayers));
  }
  // Memory is checked even when the walk stopped early.
  result += check_memory(constraints, start);
  return result;
}

}  // namespace wisp
}  // namespace lumeq
