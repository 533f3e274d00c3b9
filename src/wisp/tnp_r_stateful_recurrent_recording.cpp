/*
 * Walks the chain from `start`, handing each TNP-R position to stateful_recurrent_programming or
 * post_processing_programming until the first other layer. Both append their pieces to ChainImages
 * and fill their position of RegisterParams. The chain-wide values come afterwards: TSRAM offsets
 * from the image sizes, state size, input words and widths. Then the register image is built,
 * TSRAM is joined as state, output, input-shift regions, and the three blocks are added to a fresh
 * record.
 */
#include "wisp/tnp_r_stateful_recurrent_recording.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "mapping/text_format.h"
#include "wisp/tnp_r_chain.h"
#include "wisp/tnp_r_registers.h"
#include "wisp/tnp_r_weights_formatting.h"

namespace lumeq {
namespace wisp {
namespace {

// The images a chain recording gathers, position by position.
struct ChainImages {
  // Each recurrent layer's in_proj then out_proj words, in chain order.
  std::vector<uint32_t> fsram;
  // Two 32-bit halves per state-update entry, so entries are size / 2.
  std::vector<uint32_t> tsram_state;
  // Output entries of recurrent layers and of the post-processing stage, in chain order.
  std::vector<uint32_t> tsram_output;
  // Input-shift entries, placed last in TSRAM.
  std::vector<uint32_t> tsram_input_shift;
};

// Rejects positions outside 0 to 7 with std::out_of_range before the eight-slot params arrays are
// indexed.
void check_position(int position) {
  if (position < 0 || position >= static_cast<int>(kChainPositions)) {
    throw std::out_of_range(text::format("A TNP-R chain has at most {} positions; position {} is beyond it.",
                                         kChainPositions, position));
  }
}

const Dense& variable(const Layer& layer, const char* name) { return *layer.variables().get(name); }

// Appends one StatefulRecurrent layer's images and fills its position of
// the register values.
void stateful_recurrent_programming(const Layer& layer, std::vector<uint32_t>* fsram,
                                    std::vector<uint32_t>* tsram_state, std::vector<uint32_t>* tsram_output,
                                    std::vector<uint32_t>* tsram_input_shift, RegisterParams* params, int position) {
  // Reading the activation before the check writes nothing; every array write comes after
  // check_position.
  const bool relu = layer.has_activation(ActivationType::ReLU);
  check_position(position);
  params->relu_layers[position] = relu;
  // Stored as given; configure_tnp_r_registers subtracts one.
  params->layer_subsample[position] = unsigned_param(layer, "subsample");
  params->cout_size[position] = unsigned_param(layer, "output_channels");
  params->cin_size[position] = input_channels(layer);

  format_fsram_weights(fsram, variable(layer, "in_proj"), variable(layer, "out_proj"));
  format_tsram_state_updating_var(tsram_state, variable(layer, "A_imag"), variable(layer, "A_real"),
                                  variable(layer, "internal_state_outputs_shift"),
                                  variable(layer, "new_state_scale"), variable(layer, "new_state_shift"));
  // Ahead of a post-processing stage, the stage's input rescale replaces the
  // layer's own output rescale.
  const Layer* next = next_layer(&layer);
  // When the next layer is post-processing, scales and shift come from its input_scales and
  // input_shift, while bias and bias_shift still come from this layer.
  const Layer& rescaler = next != nullptr && is_post_processing(*next) ? *next : layer;
  const char* scales = &rescaler == &layer ? "output_scales" : "input_scales";
  const char* shift = &rescaler == &layer ? "output_shift" : "input_shift";
  format_tsram_output_var(tsram_output, variable(rescaler, scales), variable(rescaler, shift),
                          variable(layer, "bias"), variable(layer, "bias_shift"));
  // The input-shift packing depends on this layer's input width, 8 or 16 bits.
  format_tsram_input_shift(tsram_input_shift, variable(layer, "input_shift"), layer.input_bits());
}

// The post-processing stage at `position`: one output and one input-shift
// TSRAM entry, and unit sizes in the register values.
void post_processing_programming(const Layer& layer, ChainImages* images, RegisterParams* params, int position) {
  check_position(position);
  // The stage takes fixed values: no ReLU, subsample 1 and one channel in and out.
  params->relu_layers[position] = false;
  params->layer_subsample[position] = 1;
  params->cout_size[position] = 1;
  params->cin_size[position] = 1;
  // Narrowed to 16 bits; check_post_processing_layer keeps it within 3 to 128.
  const auto steps = static_cast<uint16_t>(input_timesteps(layer));
  // Only the first threshold element is used.
  const uint16_t threshold = variable(layer, "threshold").data<uint16_t>()[0];
  format_tsram_post_processing_output_var(&images->tsram_output, steps, threshold);
  format_tsram_post_processing_input_shift(&images->tsram_input_shift);
}

// Throws std::runtime_error with no mapping and std::out_of_range with absent or empty components,
// else returns the first component's ident.
const hw::Ident& tnp_r_ident(const Layer& start) {
  const auto mapping = start.mapping();
  if (!mapping) {
    throw std::runtime_error("The layer '" + start.get_name() + "' has no hardware mapping to record.");
  }
  if (!mapping->components || mapping->components->empty()) {
    throw std::out_of_range("The hardware mapping of the layer '" + start.get_name() + "' has no component.");
  }
  return mapping->components->front().ident;
}

}  // namespace

std::unique_ptr<program::Record> record_program_tnpr_layers(const Device& device, const Layer& start) {
  auto record = program::new_record(device.version());
  RegisterParams params{};
  ChainImages images;

  const Layer* last_recurrent = nullptr;
  const Layer* post_processing = nullptr;
  uint32_t num_layers = 0;
  int position = 0;
  // Position advances with every layer visited, including the one that ends the loop.
  for (const Layer* layer = &start; layer != nullptr; layer = next_layer(layer), ++position) {
    // Set before the check, so a layer that ends the chain at position 3 leaves num_layers = 3; a
    // chain ending at nullptr keeps the last position + 1 from below.
    num_layers = static_cast<uint32_t>(position);
    if (!is_tnp_r_layer(*layer)) {
      break;
    }
    if (is_stateful_recurrent(*layer)) {
      stateful_recurrent_programming(*layer, &images.fsram, &images.tsram_state, &images.tsram_output,
                                     &images.tsram_input_shift, &params, position);
      last_recurrent = layer;
    } else {
      post_processing_programming(*layer, &images, &params, position);
      post_processing = layer;
    }
    num_layers = static_cast<uint32_t>(position) + 1;
  }

  // Taken after the walk, so a chain with too many positions throws std::out_of_range before a
  // missing mapping is reported.
  const hw::Ident ident = tnp_r_ident(start);
  // Each entry is two 32-bit words, so halving gives entry counts.
  const uint32_t state_entries = static_cast<uint32_t>(images.tsram_state.size() / 2);
  const uint32_t output_entries = static_cast<uint32_t>(images.tsram_output.size() / 2);
  // TSRAM is laid out state, output, input shift: with 32 state and 10 output entries the output
  // region starts at 32 and input shifts at 42.
  params.tsram_output_offset = static_cast<uint16_t>(state_entries);
  params.tsram_input_shift_offset = static_cast<uint16_t>(state_entries + output_entries);
  const uint32_t states = unsigned_param(start, "stateful_channels");
  // The post-processing state follows num_layers - 1 layers of state: three positions of 16 states
  // put it at 32.
  params.stsram_post_processing_offset = post_processing != nullptr ? (num_layers - 1) * states : 0;
  params.num_layers = num_layers;
  params.chain_input_bits = start.input_bits();
  params.input_words = input_step_words(params.chain_input_bits, input_channels(start));
  params.post_processing_timesteps = post_processing != nullptr ? input_timesteps(start) : 0;
  params.internal_state_size = states;
  params.post_processing = post_processing != nullptr;
  // Output is 16 bits with post-processing, else the last recurrent layer's width.
  if (post_processing != nullptr) {
    params.chain_output_bits = 16;
  } else if (last_recurrent != nullptr) {
    params.chain_output_bits = last_recurrent->output_bits();
  }

  // Built before the TSRAM join, which moves tsram_state out of the images.
  const std::vector<uint32_t> registers = configure_tnp_r_registers(params);
  std::vector<uint32_t> tsram = std::move(images.tsram_state);
  tsram.insert(tsram.end(), images.tsram_output.begin(), images.tsram_output.end());
  tsram.insert(tsram.end(), images.tsram_input_shift.begin(), images.tsram_input_shift.end());
  // All three blocks go to address 0 of their targets on the chain's TNP-R.
  record->add_np_track(ident, dma::Target::TnpRRegisters, 0, registers, false, false);
  record->add_np_track(ident, dma::Target::Fsram, 0, images.fsram, false, false);
  record->add_np_track(ident, dma::Target::Tsram, 0, tsram, false, false);
  return record;
}

}  // namespace wisp
}  // namespace lumeq
