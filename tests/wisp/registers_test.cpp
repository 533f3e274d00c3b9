/*
 * Tests wisp::configure_tnp_r_registers, which packs a RegisterParams into a 16-word TNP-R
 * register image. one_layer and with_post_processing supply baseline parameters, and the tests
 * vary them. One table compares whole images. The other checks that the first field too wide for
 * its slot throws a runtime_error naming the value and the field width.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/expect_error.h"
#include "wisp/tnp_r_registers.h"

namespace lumeq {
namespace {

using Words = std::vector<uint32_t>;
using wisp::RegisterParams;

// One StatefulRecurrent layer: subsample 1, 16 state channels, 8 output
// channels, 4 input channels of 8 bits, 8-bit outputs.
RegisterParams one_layer() {
  // Value-initialised, so every array entry and flag not set here is zero.
  RegisterParams p{};
  p.num_layers = 1;
  p.chain_input_bits = 8;
  p.chain_output_bits = 8;
  p.input_words = 1;
  // The output entries follow the 16 state entries, and the input shifts follow 16 + 8.
  p.tsram_output_offset = 16;
  p.tsram_input_shift_offset = 24;
  p.layer_subsample[0] = 1;
  p.internal_state_size = 16;
  p.cout_size[0] = 8;
  p.cin_size[0] = 4;
  return p;
}

// The same layer with 1 output channel, then a post-processing stage.
RegisterParams with_post_processing() {
  RegisterParams p = one_layer();
  p.num_layers = 2;
  p.post_processing = true;
  p.chain_output_bits = 16;
  p.post_processing_timesteps = 32;
  // The shifts start at 18, which is 16 state entries + 1 output entry + the stage's entry.
  p.tsram_input_shift_offset = 18;
  p.stsram_post_processing_offset = 16;
  p.cout_size[0] = 1;
  p.layer_subsample[1] = p.cout_size[1] = p.cin_size[1] = 1;
  return p;
}

struct ImageRow {
  std::string name;
  RegisterParams params;
  std::map<int, uint32_t> words;  // every other word is 0
};

TEST(TnpRRegisters, ImagesWordByWord) {
  RegisterParams wide = one_layer();
  wide.chain_output_bits = 32;
  wide.chain_input_bits = 16;
  // Subsample 4 is stored as 3 in register 5; 256 states still fit the 9-bit field.
  wide.layer_subsample[0] = 4;
  wide.relu_layers[0] = true;
  wide.internal_state_size = 256;
  RegisterParams eight = with_post_processing();
  eight.num_layers = 8;
  for (int p = 0; p < 8; ++p) {
    eight.layer_subsample[p] = 2;
    eight.cout_size[p] = eight.cin_size[p] = 511;
  }
  // Bitmask for ReLU on positions 0-6, which appears as 0x7F at bits 16-22 of register 15.
  eight.relu_layers = 0x7F;
  // Two 9-bit counts packed into one word, for two positions.
  const uint32_t pair = 511u | 511u << 9;
  const std::vector<ImageRow> rows = {
      {"one layer", one_layer(), {{1, 1}, {3, (16u << 16) | 24}, {6, 16}, {7, 8}, {11, 4}}},
      {"post-processing",
       with_post_processing(),
       {{0, (1u << 20) | (1u << 18) | (1u << 17) | 1},
        {1, (32u << 8) | 1},
        {3, (16u << 16) | 18},
        {4, 16},
        {6, 16},
        {7, (1u << 9) | 1},
        {11, (1u << 9) | 4},
        {15, (3u << 8) | 2}}},
      {"wide output, 16-bit input, subsample 4, ReLU",
       wide,
       {{0, (1u << 22) | (1u << 19)}, {1, 1}, {3, (16u << 16) | 24}, {5, 3}, {6, 256}, {7, 8}, {11, 4},
        {15, 1u << 16}}},
      {"eight positions",
       eight,
       {{0, (1u << 20) | (1u << 18) | (1u << 17) | 7},
        {1, (32u << 8) | 1},
        {3, (16u << 16) | 18},
        {4, 16},
        {5, 0x5555},
        {6, 16},
        {7, pair}, {8, pair}, {9, pair}, {10, pair}, {11, pair}, {12, pair}, {13, pair}, {14, pair},
        {15, 0x7Fu << 16 | 0xC0u << 8 | 0x80u}}},
  };
  for (const ImageRow& row : rows) {
    SCOPED_TRACE(row.name);
    Words expected(16, 0);
    for (const auto& word : row.words) {
      expected[word.first] = word.second;
    }
    EXPECT_EQ(wisp::configure_tnp_r_registers(row.params), expected);
  }
}

TEST(TnpRRegisters, TheFirstFieldThatOverflowsIsReported) {
  // Counts are stored minus one, so 0 wraps to 4294967295 and 9 layers or subsample 5 become 8 or
  // 4.
  const std::vector<std::pair<std::function<void(RegisterParams&)>, std::string>> rows = {
      {[](RegisterParams& p) { p.num_layers = 0; }, "value 4294967295 into a 3-bit"},
      {[](RegisterParams& p) { p.num_layers = 9; }, "value 8 into a 3-bit"},
      {[](RegisterParams& p) { p.layer_subsample[0] = 0; }, "value 4294967295 into a 2-bit"},
      {[](RegisterParams& p) { p.layer_subsample[0] = 5; }, "value 4 into a 2-bit"},
      {[](RegisterParams& p) { p.internal_state_size = 512; }, "value 512 into a 9-bit"},
      {[](RegisterParams& p) { p.cin_size[7] = 600; }, "value 600 into a 9-bit"},
      {[](RegisterParams& p) { p.input_words = 256; }, "value 256 into a 8-bit"},
      {[](RegisterParams& p) {
         // Both values overflow an 8-bit field, yet the error names a single 256, so packing stops
         // at the first overflow.
         p.input_words = 256;
         p.post_processing_timesteps = 256;
       },
       "value 256 into a 8-bit"},
      {[](RegisterParams& p) { p.tsram_output_offset = 70000; }, "value 70000 into a 16-bit"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.second);
    RegisterParams params = one_layer();
    row.first(params);
    test::expect_error<std::runtime_error>(
        [&] { wisp::configure_tnp_r_registers(params); },
        "Attempted to write " + row.second + " field, which will cause an overflow.");
  }
}

}  // namespace
}  // namespace lumeq
