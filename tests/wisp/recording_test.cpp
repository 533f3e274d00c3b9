/*
 * Tests the TNP-R layer recorder on Wisp by comparing recorded tracks word by word. Each record
 * has three tracks, in the order registers, FSRAM and TSRAM. block builds the expected track for
 * one payload, registers builds a 16-word image from the few non-zero words, and record runs a new
 * recorder on one layer of a chain. The tests cover a chain ending in post-processing, chains
 * ending in a dequantizer or running to three positions, and the cases the recorder refuses.
 */
#include <gtest/gtest.h>

#include "chain.h"
#include "common/expect_error.h"
#include "common/config_header.h"
#include "program/program_record.h"
#include "wisp/layer_recorder_impl.h"

namespace lumeq {
namespace {

using testing::Chain;
using testing::Recurrent;
using Words = std::vector<uint32_t>;

// Both the mapping of r0 and every expected header use these coordinates, so a record aimed at any
// other TNP-R fails the comparison.
const hw::Ident kTnpR{1, 2, 3};

// The track of one block: its configuration header (no size, address 0),
// then the words.
Words block(dma::Target target, const Words& payload) {
  // The payload therefore starts at index 2 of a track, which is why a later test reads register n
  // as regs[2 + n].
  Words words{testing::header0(kTnpR, target), 0};
  words.insert(words.end(), payload.begin(), payload.end());
  return words;
}

// Keys must be register indices 0 to 15; any unset word stays 0.
Words registers(const std::map<int, uint32_t>& set) {
  Words words(16, 0);
  for (const auto& word : set) {
    words[word.first] = word.second;
  }
  return words;
}

// Builds a new device and recorder on each call and records the named layer with no preceding
// layer.
std::unique_ptr<program::Record> record(const Chain& chain, const std::string& layer) {
  const auto device = testing::wisp_device();
  const wisp::LayerRecorderImpl recorder(device, nullptr);
  return recorder.record_layer(*chain[layer], *chain[layer], nullptr, false, false, {}, false, false);
}

// in (8-bit, 4 steps, 2 channels) -> r0 (2 states, 1 output, 32-bit) -> post
void small_chain(Chain& c) {
  c.input(8, 4, 2);
  c.recurrent("r0", {2, 1, 1, 32}, "in");
  c.post_processing("post", "r0");
  c.set<int8_t>("r0", "in_proj", {1, 2, 3, 4});
  c.set<int8_t>("r0", "out_proj", {5, 6});
  c.set<int16_t>("r0", "A_real", {-2, 1});
  c.set<int16_t>("r0", "A_imag", {3, 0});
  c.set<int8_t>("r0", "internal_state_outputs_shift", {-1, 0});
  c.set<int8_t>("r0", "new_state_shift", {5, 0});
  c.set<int8_t>("r0", "bias", {3});
  c.set<uint8_t>("r0", "bias_shift", {5});
  c.set<uint8_t>("r0", "input_shift", {1, 2});
  c.set<uint8_t>("r0", "output_scales", {9});  // replaced by the stage's input rescale
  c.set<uint16_t>("post", "input_scales", {2});
  c.set<int8_t>("post", "input_shift", {1});
  c.set<uint16_t>("post", "threshold", {100});
  // Maps r0 onto the single TNP-R at kTnpR; the post stage gets no mapping of its own.
  c.map_on("r0", {hw::Component(hw::Type::TNP_R, kTnpR)});
}

TEST(TnpRRecording, ChainWithPostProcessingWordByWord) {
  Chain chain;
  small_chain(chain);
  const auto rec = record(chain, "r0");
  EXPECT_EQ(rec->hw_version, Wisp_FPGA);
  EXPECT_EQ(rec->fnp2_filters_track, nullptr);
  // Register trace. Register 0 holds positions minus one (1) plus flags: bit 17 stage, bit 18
  // 16-bit output, bit 20 stage output. Register 1 holds 4 steps at bits 8-15 and 1 input word.
  // Register 3 holds output offset 2 and shift offset 2+1+1=4. Register 4 is 1 x 2 states.
  // Registers 7 and 11 pair the outputs (1, 1) and inputs (2, 1). Register 15 is (3<<0)<<8 | 1<<1.
  ASSERT_EQ(rec->tracks.size(), 3u);
  // Two positions; post-processing over the chain input's 4 steps; TSRAM
  // output region after 2 state entries, input shifts after 2 more; the
  // stage's state after one layer of 2 states.
  EXPECT_EQ(rec->tracks[0].words,
            block(dma::Target::TnpRRegisters, registers({{0, (1u << 20) | (1u << 18) | (1u << 17) | 1},
                                                         {1, (4u << 8) | 1},
                                                         {3, (2u << 16) | 4},
                                                         {4, 2},
                                                         {6, 2},
                                                         {7, (1u << 9) | 1},
                                                         {11, (1u << 9) | 2},
                                                         {15, (3u << 8) | 2}})));
  // Each projection row fills one 64-bit word, low byte first, zero past the last column. In_proj
  // rows {1,2} and {3,4} give 0x0201 and 0x0403, and out_proj rows {5} and {6} give one byte each.
  EXPECT_EQ(rec->tracks[1].words, block(dma::Target::Fsram, {0x0201, 0, 0x0403, 0, 5, 0, 6, 0}));
  // In the state entries, A_real -2 gives 0xFFFE and shift -1 gives 31 in 5 bits. In r0's output
  // entry, bias_shift 5 straddles bit 32. The stage's shift -2 (for 4 steps) is 62 in 6 bits.
  EXPECT_EQ(rec->tracks[2].words,
            block(dma::Target::Tsram, {
                                          // state update
                                          (3u << 16) | 0xFFFE, 31u | (1u << 5) | (5u << 13), 1, 1u << 5,
                                          // outputs: r0 rescaled by the stage, then the stage
                                          2u | (1u << 16) | (3u << 22) | (1u << 30), 1,
                                          1u | (62u << 16) | (100u << 22), 0,
                                          // input shifts: r0's two channels, then the stage's zero entry
                                          1u | (2u << 3), 0, 0, 0,
                                      }));
}

TEST(TnpRRecording, ChainsEndedOtherwise) {
  // in -> r0 (ReLU) -> deq: one position, r0's own output rescale.
  Chain deq;
  deq.input(8, 4, 2);
  // Register 5 holds the subsample factor 2 minus one, and the final 1 turns on ReLU, which is bit
  // 16 of register 15.
  deq.recurrent("r0", {2, 1, 2, 8, 1}, "in");
  deq.dequantizer("deq", "r0");
  deq.set<uint8_t>("r0", "output_scales", {9});
  deq.set<int8_t>("r0", "output_shift", {-1});
  // With two TNP-Rs in the mapping, the record still targets kTnpR, the first one, as the expected
  // header shows.
  deq.map_on("r0", {hw::Component(hw::Type::TNP_R, kTnpR), hw::Component(hw::Type::TNP_R, {4, 4, 4})});
  const auto rec = record(deq, "r0");
  ASSERT_EQ(rec->tracks.size(), 3u);
  // With one position and no stage, register 0 is zero. Register 3 places the outputs after 2
  // state entries and the shifts after 2 + 1.
  EXPECT_EQ(rec->tracks[0].words, block(dma::Target::TnpRRegisters, registers({{1, 1},
                                                                               {3, (2u << 16) | 3},
                                                                               {5, 1},
                                                                               {6, 2},
                                                                               {7, 1},
                                                                               {11, 2},
                                                                               {15, 1u << 16}})));
  const Words& tsram = rec->tracks[2].words;
  // Two header words, two state entries, one output entry and one input-shift entry, with each
  // entry taking two words.
  ASSERT_EQ(tsram.size(), 2u + 4 + 2 + 2);
  // This is the first word of r0's output entry: scale 9 in bits 0-15, and shift -1 as 63 in 6
  // bits.
  EXPECT_EQ(tsram[6], 9u | (63u << 16));
  // Only the TNP-R layer yields tracks; the dequantizer and the input record nothing.
  EXPECT_TRUE(record(deq, "deq")->tracks.empty());
  EXPECT_TRUE(record(deq, "in")->tracks.empty());

  // in -> r0 -> r1 -> post: three positions; r1 rescaled by the stage.
  Chain three;
  three.input(8, 8, 4);
  three.recurrent("r0", {4, 2, 2, 8}, "in");
  three.recurrent("r1", {4, 1, 1, 32}, "r0");
  three.post_processing("post", "r1");
  three.set<uint8_t>("r1", "output_scales", {9});
  three.set<uint16_t>("post", "input_scales", {300});
  three.map_on("r0", {hw::Component(hw::Type::TNP_R, kTnpR)});
  const auto chained = record(three, "r0");
  const Words& regs = chained->tracks[0].words;
  // Three positions give 2 in the low bits; the flag bits match the two-position chain.
  EXPECT_EQ(regs[2 + 0], (1u << 20) | (1u << 18) | (1u << 17) | 2);
  // The stage's state offset is (positions - 1) x the first layer's state channels.
  EXPECT_EQ(regs[2 + 4], 2u * 4);                              // two layers of 4 states
  EXPECT_EQ(regs[2 + 5], 1u);                                  // subsample 2, 1, 1
  EXPECT_EQ(regs[2 + 7], 2u | (1u << 9));                      // outputs 2, 1
  EXPECT_EQ(regs[2 + 8], 1u);                                  // stage
  EXPECT_EQ(regs[2 + 11], 4u | (2u << 9));                     // inputs 4, 2
  EXPECT_EQ(regs[2 + 12], 1u);                                 // stage
  // Worked from the formula: (3 << (3 - 2)) << 8 is 6 << 8, and 1 << (3 - 1) is 1 << 2.
  EXPECT_EQ(regs[2 + 15], (1u << 2) | (6u << 8));
  // Output entries after 8 state entries: r0's two, then r1's with 300.
  const Words& tsram3 = chained->tracks[2].words;
  // The index is 2 header words + 8 state entries x 2 + r0's 2 output entries x 2. The low 16 bits
  // hold the stage's 300, not r1's own 9.
  EXPECT_EQ(tsram3[2 + 2 * 8 + 2 * 2] & 0xFFFF, 300u);
}

TEST(TnpRRecording, Refusals) {
  Chain chain;
  small_chain(chain);
  const auto device = testing::wisp_device();
  const wisp::LayerRecorderImpl recorder(device, nullptr);
  // A post-processing layer recorded on its own is refused, and the message gives its raw type
  // number.
  test::expect_error<std::runtime_error>([&] { record(chain, "post"); }, "Unsupported layer type on wisp: 28.");
  test::expect_error<std::runtime_error>([&] { recorder.record_learning_layer(*chain["r0"], false); },
                                         "Learning not implemented on wisp.");
  test::expect_error<std::runtime_error>([&] { recorder.sync_learning_vars(chain["r0"]); },
                                         "Learning not implemented on wisp.");
  // A value that does not fit its field: nothing is recorded.
  chain.set<int8_t>("r0", "new_state_shift", {40, 0});
  // 40 lies outside -32..31, the range of the 6-bit signed new_state_shift field.
  test::expect_error<std::runtime_error>([&] { record(chain, "r0"); }, "40 cannot fit in a 6 bits signed integer.");
  chain.set<int8_t>("r0", "new_state_shift", {0, 0});

  // An empty component list must throw std::out_of_range, while a null mapping gets its own
  // message.
  chain.map_on("r0", {});
  EXPECT_THROW(record(chain, "r0"), std::out_of_range);
  static_cast<LayerImpl&>(*chain["r0"]).set_mapping(nullptr);
  test::expect_error<std::runtime_error>([&] { record(chain, "r0"); },
                                         "The layer 'r0' has no hardware mapping to record.");

  // Nine positions.
  Chain nine;
  nine.input(8, 4, 8);
  std::string last = "in";
  for (int i = 0; i < 9; ++i) {
    nine.recurrent("r" + std::to_string(i), {8, 8}, last);
    last = "r" + std::to_string(i);
  }
  nine.map_on("r0", {hw::Component(hw::Type::TNP_R, kTnpR)});
  EXPECT_THROW(record(nine, "r0"), std::out_of_range);
}

}  // namespace
}  // namespace lumeq
