/*
 * Sizes each TNP-R memory by walking the chain from `start` with next_layer, each function
 * stopping by its own rule. FSRAM counts only the run of consecutive StatefulRecurrent layers,
 * while TSRAM and EVSRAM walk every TNP-R layer and charge a post-processing stage a fixed or
 * previous-layer amount. STSRAM multiplies the recurrent count by the start layer's state size and
 * adds the post-processing state.
 */
#include "wisp/tnp_r_memory_size.h"

#include "wisp/tnp_r_chain.h"

namespace lumeq {
namespace wisp {
namespace {

// FSRAM words of one projection: each row packed eight weights to a word.
uint32_t projection_words(const Layer& layer, const char* name) {
  // Words are rows times the columns rounded up to blocks of eight, e.g. a 64 x 20 projection
  // takes 64 * 3 = 192 words.
  const Shape shape = layer.variables().get(name)->dimensions();
  return dim(shape, 0) * ceil_div(dim(shape, 1), 8);
}

// Rounded up, so a partly filled last word still counts.
uint32_t packed_words(uint32_t values, uint32_t bits) { return ceil_div(values, values_per_word(bits)); }

}  // namespace

uint32_t get_tnpr_fsram_64b_size(const Layer& start) {
  uint32_t total = 0;
  for (const Layer* layer = &start; layer != nullptr;) {
    total += projection_words(*layer, "in_proj") + projection_words(*layer, "out_proj");
    const Layer* next = next_layer(layer);
    // The walk stops at the first layer that is not StatefulRecurrent, so a post-processing stage
    // adds no FSRAM words.
    layer = next != nullptr && is_stateful_recurrent(*next) ? next : nullptr;
  }
  return total;
}

uint32_t get_tnpr_tsram_51b_size(const Layer& start) {
  uint32_t total = 0;
  for (const Layer* layer = &start; layer != nullptr && is_tnp_r_layer(*layer); layer = next_layer(layer)) {
    if (is_stateful_recurrent(*layer)) {
      // Eight input-shift entries fit a word for 8-bit inputs and four otherwise, as in
      // format_tsram_input_shift; 20 channels at 16 bits take ceil(20 / 4) = 5.
      const uint32_t per_entry = layer->input_bits() == 8 ? 8 : 4;
      total += unsigned_param(*layer, "stateful_channels") + unsigned_param(*layer, "output_channels") +
               ceil_div(input_channels(*layer), per_entry);
    } else {
      total += 2;  // one output entry, one input-shift entry
    }
  }
  return total;
}

uint32_t get_tnpr_evsram_32b_size(const Layer& start) {
  // The chain's input step is counted once, beside each layer's own input below.
  uint32_t total = input_step_words(start.input_bits(), input_channels(start));
  const Layer* previous = nullptr;
  for (const Layer* layer = &start; layer != nullptr && is_tnp_r_layer(*layer); layer = next_layer(layer)) {
    if (is_stateful_recurrent(*layer)) {
      total += packed_words(input_channels(*layer), layer->input_bits());
      previous = layer;
    } else if (previous != nullptr) {
      // A post-processing stage takes the previous recurrent layer's output, packed by that
      // layer's output width; with no recurrent layer before it nothing is added.
      total += packed_words(output_channels(*previous), previous->output_bits());
    }
  }
  return total;
}

uint32_t get_tnpr_stsram_32b_size(const Layer& start) {
  uint32_t recurrent_layers = 0;
  for (const Layer* layer = &start; layer != nullptr && is_stateful_recurrent(*layer); layer = next_layer(layer)) {
    ++recurrent_layers;
  }
  // Every recurrent layer counted is charged the start layer's stateful_channels.
  uint32_t total = recurrent_layers * unsigned_param(start, "stateful_channels");
  for (const Layer* layer = &start; layer != nullptr; layer = next_layer(layer)) {
    if (is_post_processing(*layer)) {
      // Only the first post-processing stage found is charged: twice ceil_log2 of the start
      // layer's packed time steps, then the loop breaks.
      const uint32_t step_words = packed_words(input_timesteps(start), start.input_bits());
      total += 2 * ceil_log2(step_words);
      break;
    }
  }
  return total;
}

}  // namespace wisp
}  // namespace lumeq
