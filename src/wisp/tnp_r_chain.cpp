/*
 * Small helpers the TNP-R checks and sizers share: following a chain through first outbound links,
 * telling host-side and recurrent layers apart, reading temporal dimensions and parameters, and
 * the power-of-two and word-packing arithmetic used for memory layout.
 */
#include "wisp/tnp_r_chain.h"

#include <vector>

namespace lumeq {
namespace wisp {

const Layer* next_layer(const Layer* layer) {
  // Only the first outbound layer is followed, so after a branching layer the chain continues
  // along its first branch.
  const std::vector<std::shared_ptr<const Layer>> outbounds = layer->outbound_layers();
  return outbounds.empty() ? nullptr : outbounds.front().get();
}

bool is_tnp_r_layer(const Layer& layer) { return layer.is_mappable_on(hw::BasicType::TNP_R); }

bool is_layer_of_type(const Layer& layer, LayerType type) { return layer.params()->layer_type() == type; }

bool is_first_stateful_recurrent(const Layer& layer) {
  if (!is_stateful_recurrent(layer)) {
    return false;
  }
  const auto inbounds = layer.inbound_layers();
  // A layer with no inbound layers is not counted as first.
  return !inbounds.empty() && inbounds.front()->is_mappable_on(hw::BasicType::None);
}

uint32_t dim(const Shape& shape, size_t index) { return index < shape.size() ? shape[index] : 0; }

uint32_t input_timesteps(const Layer& layer) { return dim(layer.input_dimensions().at(0), 1); }

uint32_t input_channels(const Layer& layer) { return dim(layer.input_dimensions().at(0), 2); }

uint32_t output_channels(const Layer& layer) { return dim(layer.output_dimensions(), 2); }

uint32_t unsigned_param(const Layer& layer, const char* key) {
  return static_cast<uint32_t>(layer.params()->get(key));
}

bool is_power_of_two(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

uint64_t next_power_of_two(uint64_t value) {
  uint64_t power = 1;
  // Example: 5 gives 8, and 0 or 1 give 1.
  while (power < value) {
    power <<= 1;
  }
  return power;
}

uint32_t ceil_log2(uint64_t value) {
  uint32_t e = 0;
  // Example: 5 gives 3, 8 gives 3, and 0 or 1 give 0.
  while ((uint64_t{1} << e) < value) {
    ++e;
  }
  return e;
}

// Example: 8 bits give 4 per word, and 12 bits give 2, with 8 bits of the word left unused.
uint32_t values_per_word(uint32_t bits) { return bits == 0 || bits > 32 ? 1 : 32 / bits; }

uint32_t input_step_words(uint32_t bits, uint32_t channels) {
  // Example: 16 bits and 3 channels give 48 bits, which is 2 words and stays 2. 8 bits and 40
  // channels give 320 bits, which is 10 words, raised to 16.
  const uint32_t words = (channels * bits + 31) / 32;
  return static_cast<uint32_t>(next_power_of_two(words));
}

}  // namespace wisp
}  // namespace lumeq
