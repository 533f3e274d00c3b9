// The TNP-R register image of one chain: sixteen 32-bit words made from the
// values the chain recording gathers.
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include "program/register_field.h"

namespace lumeq {
namespace wisp {

constexpr uint32_t kChainPositions = 8;
constexpr uint32_t kTnpRRegisterWords = 16;

// The values behind the register image; zero them before filling, so that
// positions the chain does not reach stay 0.
struct RegisterParams {
  uint32_t num_layers = 0;             // chain positions recorded (1..8)
  std::bitset<kChainPositions> relu_layers;  // bit p: position p has a ReLU
  uint8_t chain_input_bits = 0;
  uint8_t chain_output_bits = 0;       // 16 with post-processing
  bool post_processing = false;
  uint32_t input_words = 0;            // 32-bit words of one input step, a power of two
  uint32_t post_processing_timesteps = 0;
  uint32_t tsram_input_shift_offset = 0;  // TSRAM entries before the input-shift region
  uint32_t tsram_output_offset = 0;       // TSRAM entries before the output region
  uint32_t stsram_post_processing_offset = 0;
  uint32_t layer_subsample[kChainPositions] = {};
  uint32_t internal_state_size = 0;
  uint32_t cout_size[kChainPositions] = {};
  uint32_t cin_size[kChainPositions] = {};
};

// Word 0
constexpr RegDetail LAST_LAYER_INDEX{0, 3};
constexpr RegDetail POST_PROCESSING_EN{17, 1};
constexpr RegDetail OUTPUT_16B{18, 1};
constexpr RegDetail INPUT_16B{19, 1};
constexpr RegDetail POST_PROCESSING_OUT_EN{20, 1};
constexpr RegDetail OUTPUT_WIDE{22, 1};
// Word 1
constexpr RegDetail INPUT_WORDS{0, 8};
constexpr RegDetail POST_PROCESSING_TIMESTEPS{8, 8};
// Word 3
constexpr RegDetail TSRAM_INPUT_SHIFT_OFFSET{0, 16};
constexpr RegDetail TSRAM_OUTPUT_OFFSET{16, 16};
// Word 4
constexpr RegDetail STSRAM_POST_PROCESSING_OFFSET{0, 16};
// Word 5: two bits per position p at bit 2p.
constexpr RegDetail LAYER_0_SUBSAMPLE{0, 2};
constexpr RegDetail LAYER_1_SUBSAMPLE{2, 2};
constexpr RegDetail LAYER_2_SUBSAMPLE{4, 2};
constexpr RegDetail LAYER_3_SUBSAMPLE{6, 2};
constexpr RegDetail LAYER_4_SUBSAMPLE{8, 2};
constexpr RegDetail LAYER_5_SUBSAMPLE{10, 2};
constexpr RegDetail LAYER_6_SUBSAMPLE{12, 2};
constexpr RegDetail LAYER_7_SUBSAMPLE{14, 2};
// Word 6
constexpr RegDetail INTERNAL_STATE_SIZE{0, 9};
// Words 7 to 10: output channels, two positions to a word.
constexpr RegDetail LAYER_0_COUT_SIZE{0, 9};
constexpr RegDetail LAYER_1_COUT_SIZE{9, 9};
constexpr RegDetail LAYER_2_COUT_SIZE{0, 9};
constexpr RegDetail LAYER_3_COUT_SIZE{9, 9};
constexpr RegDetail LAYER_4_COUT_SIZE{0, 9};
constexpr RegDetail LAYER_5_COUT_SIZE{9, 9};
constexpr RegDetail LAYER_6_COUT_SIZE{0, 9};
constexpr RegDetail LAYER_7_COUT_SIZE{9, 9};
// Words 11 to 14: input channels, two positions to a word.
constexpr RegDetail LAYER_0_CIN_SIZE{0, 9};
constexpr RegDetail LAYER_1_CIN_SIZE{9, 9};
constexpr RegDetail LAYER_2_CIN_SIZE{0, 9};
constexpr RegDetail LAYER_3_CIN_SIZE{9, 9};
constexpr RegDetail LAYER_4_CIN_SIZE{0, 9};
constexpr RegDetail LAYER_5_CIN_SIZE{9, 9};
constexpr RegDetail LAYER_6_CIN_SIZE{0, 9};
constexpr RegDetail LAYER_7_CIN_SIZE{9, 9};
// Word 15
constexpr RegDetail POST_PROCESSING_LAYER_MASK{0, 8};
constexpr RegDetail LAST_TWO_LAYERS_MASK{8, 8};
constexpr RegDetail RELU_LAYER_MASK{16, 8};

// The sixteen register words. Panics with the field overflow message for
// the first value, in field order, that does not fit its field.
std::vector<uint32_t> configure_tnp_r_registers(const RegisterParams& params);

}  // namespace wisp
}  // namespace lumeq
