/*
 * Packs RegisterParams into sixteen zeroed 32-bit words through set_field and set_flag, placing
 * each value at the field constants of the header. Chain-wide flags, sizes and offsets go to fixed
 * words. Per-position subsample and channel sizes are indexed through the position tables, and the
 * post-processing and ReLU masks go to word 15.
 */
#include "wisp/tnp_r_registers.h"

#include <algorithm>

namespace lumeq {
namespace wisp {
namespace {

// The tables map position p to its field, so the loops below can pick a field by position index.
constexpr RegDetail kSubsample[kChainPositions] = {LAYER_0_SUBSAMPLE, LAYER_1_SUBSAMPLE, LAYER_2_SUBSAMPLE,
                                                   LAYER_3_SUBSAMPLE, LAYER_4_SUBSAMPLE, LAYER_5_SUBSAMPLE,
                                                   LAYER_6_SUBSAMPLE, LAYER_7_SUBSAMPLE};
constexpr RegDetail kCoutSize[kChainPositions] = {LAYER_0_COUT_SIZE, LAYER_1_COUT_SIZE, LAYER_2_COUT_SIZE,
                                                  LAYER_3_COUT_SIZE, LAYER_4_COUT_SIZE, LAYER_5_COUT_SIZE,
                                                  LAYER_6_COUT_SIZE, LAYER_7_COUT_SIZE};
constexpr RegDetail kCinSize[kChainPositions] = {LAYER_0_CIN_SIZE, LAYER_1_CIN_SIZE, LAYER_2_CIN_SIZE,
                                                 LAYER_3_CIN_SIZE, LAYER_4_CIN_SIZE, LAYER_5_CIN_SIZE,
                                                 LAYER_6_CIN_SIZE, LAYER_7_CIN_SIZE};
// Word of the per-position fields of position 0; two positions share a word.
constexpr uint32_t kFirstCoutWord = 7;
// Position p uses word kFirstCinWord + p / 2, e.g. position 5 lands in word 13, bits 9 to 17 by
// LAYER_5_CIN_SIZE.
constexpr uint32_t kFirstCinWord = 11;

// Only sets the bit and ignores the field width; words start at zero, so a false flag leaves the
// bit clear.
void set_flag(uint32_t* word, const RegDetail& field, bool on) {
  if (on) {
    *word |= 1u << field.position;
  }
}

}  // namespace

std::vector<uint32_t> configure_tnp_r_registers(const RegisterParams& params) {
  std::vector<uint32_t> words(kTnpRRegisterWords, 0);
  // Stored as a 0-based index: a three-position chain writes 2.
  set_field(&words[0], LAST_LAYER_INDEX, params.num_layers - 1);
  set_flag(&words[0], POST_PROCESSING_EN, params.post_processing);
  // Only exactly 16 bits sets OUTPUT_16B, while any width above 16 sets OUTPUT_WIDE instead.
  set_flag(&words[0], OUTPUT_16B, params.chain_output_bits == 16);
  set_flag(&words[0], INPUT_16B, params.chain_input_bits == 16);
  set_flag(&words[0], POST_PROCESSING_OUT_EN, params.post_processing);
  set_flag(&words[0], OUTPUT_WIDE, params.chain_output_bits > 16);
  set_field(&words[1], INPUT_WORDS, params.input_words);
  set_field(&words[1], POST_PROCESSING_TIMESTEPS, params.post_processing_timesteps);
  set_field(&words[3], TSRAM_INPUT_SHIFT_OFFSET, params.tsram_input_shift_offset);
  set_field(&words[3], TSRAM_OUTPUT_OFFSET, params.tsram_output_offset);
  set_field(&words[4], STSRAM_POST_PROCESSING_OFFSET, params.stsram_post_processing_offset);
  // A count above eight positions has overflowed LAST_LAYER_INDEX already.
  for (uint32_t p = 0; p < std::min(params.num_layers, kChainPositions); ++p) {
    // Stored minus one, so subsample 1 writes 0 and subsample 4 writes 3 into the two bits;
    // positions past num_layers stay 0.
    set_field(&words[5], kSubsample[p], params.layer_subsample[p] - 1);
  }
  set_field(&words[6], INTERNAL_STATE_SIZE, params.internal_state_size);
  for (uint32_t p = 0; p < kChainPositions; ++p) {
    // All eight positions are written; unreached ones carry the zeroed params, so they stay 0.
    set_field(&words[kFirstCoutWord + p / 2], kCoutSize[p], params.cout_size[p]);
  }
  for (uint32_t p = 0; p < kChainPositions; ++p) {
    set_field(&words[kFirstCinWord + p / 2], kCinSize[p], params.cin_size[p]);
  }
  if (params.post_processing) {
    const uint32_t last = params.num_layers - 1;
    // With last = 2 the layer mask is 0b100 and the last-two mask below is 3 << 1 = 0b110.
    set_field(&words[15], POST_PROCESSING_LAYER_MASK, 1u << last);
    // A chain of the post-processing stage alone has no position before it.
    set_field(&words[15], LAST_TWO_LAYERS_MASK, last == 0 ? 1u : 3u << (last - 1));
  }
  // Bit p of the bitset becomes bit p of the mask, at bits 16 to 23.
  set_field(&words[15], RELU_LAYER_MASK, static_cast<uint32_t>(params.relu_layers.to_ulong()));
  return words;
}

}  // namespace wisp
}  // namespace lumeq
