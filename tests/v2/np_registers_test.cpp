/*
 * Checks default_np_regs, format_cnp_tnp_common_config_registers, format_merge_layer_registers and
 * the pooling helpers by comparing register words, often whole 64-word images. image_with rebuilds
 * the image that default_np_regs gives an NP and overlays the words a test expects to change, so
 * comparing full images also catches stray writes. Several tests pre-set bits before formatting to
 * show which ones a formatter clears and which it keeps.
 */
#include "v2/np_registers.h"

#include <gtest/gtest.h>

#include <map>

#include "v2/v2_test_util.h"

namespace lumeq {
namespace v2 {
namespace {

using v2_test::at;
using v2_test::bits;
using v2_test::expect_error;
using v2_test::np;
using v2_test::overflow_message;
using v2_test::signed_message;

// The default image with some words replaced.
NpRegisters image_with(uint32_t word3, std::map<uint32_t, uint32_t> words) {
  NpRegisters regs(64, 0);
  // The words default_np_regs sets for an NP; word 3 carries the layer index, so it is a
  // parameter.
  const std::map<uint32_t, uint32_t> defaults = {{1, 0x20},         {2, 8},           {3, word3},
                                                  {5, 0x00130100},  {6, 0x08040000},  {12, 0x52000000},
                                                  {13, 0x10},       {37, 0xFF000000}, {56, 0x00800000},
                                                  {57, 0x40}};
  for (const auto& [w, v] : defaults) regs[w] = v;
  // Applied after the defaults, so an entry in words replaces the default for that word.
  for (const auto& [w, v] : words) regs[w] = v;
  return regs;
}

TEST(DefaultNpRegs, ImageForAnNp) {
  EXPECT_EQ(default_np_regs(np(1, 1, 0), 7, false, false), image_with(0x07000000, {}));
}

TEST(DefaultNpRegs, LayerIndexAndNodeWordByIdUnusedAndMergeAdd) {
  struct Case {
    uint8_t id;
    uint32_t index;
    bool unused;
    bool merge_add;
    uint32_t word3;
    uint32_t word56;
  };
  // Unused forces the top byte of word 3 to 0xFE, so index 300 passes here, while 256 without
  // unused overflows the 8-bit field below. Word 56 depends on id and merge_add: ids 0 and 1
  // without merge_add keep the default, and id 2 changes it even without merge_add.
  const Case cases[] = {
      {0, 7, false, false, 0x07000000, 0x00800000}, {1, 7, true, false, 0xFE000000, 0x00800000},
      {2, 300, true, true, 0xFE000000, 0x01800108}, {3, 255, false, true, 0xFF000000, 0x01800108},
      {2, 0, false, false, 0x00000000, 0x01800100},
  };
  for (const Case& c : cases) {
    const NpRegisters regs = default_np_regs(np(1, 1, c.id), c.index, c.unused, c.merge_add);
    EXPECT_EQ(regs[3], c.word3) << int(c.id) << " " << c.index;
    EXPECT_EQ(regs[56], c.word56) << int(c.id) << " " << c.index;
  }
  expect_error<std::runtime_error>([] { default_np_regs(np(1, 1, 0), 256, false, false); }, overflow_message(256, 8));
}

// A transposed-convolution split of an 8x6 part at (4, 2), read from (3, 1).
TransposedCnpSplit sample_split() {
  // Both parts have 16 channels, and phase_x is 1.
  TransposedCnpSplit split(NpSpace(4, 2, Shape{8, 6, 16}), NpSpace(3, 1, Shape{10, 8, 16}));
  split.phase_x = 1;
  return split;
}

void format_common(NpRegisters* regs, const NpSplitInterface& split, uint8_t weight_bits, uint8_t input_bits,
                   uint8_t output_bits, ActivationType activation) {
  // Only the split, the bit widths and the activation vary between callers; the three NPs and the
  // other arguments are fixed.
  const std::vector<hw::Component> nps = {np(1, 1, 0), np(2, 1, 0), np(3, 1, 0)};
  format_cnp_tnp_common_config_registers(regs, split, 3, 2, activation, 5, 9, weight_bits, nps, true, true,
                                         input_bits, output_bits, nullptr, nullptr, {}, true, true);
}

TEST(CommonConfigRegisters, WholeImage) {
  NpRegisters regs = default_np_regs(np(1, 1, 0), 1, false, false);
  regs[1] |= 0x90;                   // bits 4 and 7: cleared
  regs[20] |= 0x0400 | 0x07FF0000;  // bit 10 and bits 16..26: cleared
  format_common(&regs, sample_split(), 8, 8, 8, ActivationType::ReLU);
  // The whole image is compared, so every word outside the overrides must still hold its default.
  EXPECT_EQ(regs, image_with(0x0103B0B3, {{1, 0x20400020},
                                          {4, 0x80000000},
                                          {8, 0x70087006},
                                          {9, 0x10030001},
                                          {10, 0x000A0008},
                                          {11, 0x10},
                                          {20, 0x30000300},
                                          {24, 0x00080004},
                                          {25, 0x0010000C},
                                          {26, 0x00090005},
                                          {52, 0x80}}));
}

TEST(CommonConfigRegisters, BitWidthAndActivationCodes) {
  struct Case {
    uint8_t weights, inputs, outputs;
    ActivationType activation;
    uint32_t word3_low;
    bool lut;
  };
  // Only the low half of word 3 and bit 20 of word 1 are checked; that bit is set for the LUT
  // activation alone.
  const Case cases[] = {
      {4, 8, 4, ActivationType::ReLU, 0xA02B, false},
      {8, 4, 8, ActivationType::NoActivation, 0x70B2, false},
      {4, 1, 16, ActivationType::LUT, 0x302A, true},
  };
  for (const Case& c : cases) {
    NpRegisters regs = default_np_regs(np(1, 1, 0), 1, false, false);
    format_common(&regs, sample_split(), c.weights, c.inputs, c.outputs, c.activation);
    EXPECT_EQ(bits(regs[3], 0, 16), c.word3_low) << int(c.weights) << int(c.inputs) << int(c.outputs);
    EXPECT_EQ(bits(regs[1], 20, 1), c.lut ? 1u : 0u);
  }
}

TEST(CommonConfigRegisters, SplitOffsetsAreThreeBitSigned) {
  TransposedCnpSplit split = sample_split();
  split.offset_y = -4;
  split.offset_x = 3;
  NpRegisters regs = default_np_regs(np(1, 1, 0), 1, false, false);
  format_common(&regs, split, 8, 8, 8, ActivationType::ReLU);
  // Offsets are stored as 3-bit two's complement: -4 becomes 8 - 4 = 4, and 3 stays 3.
  EXPECT_EQ(bits(regs[8], 12, 3), 4u);
  EXPECT_EQ(bits(regs[8], 28, 3), 3u);
  // -5 and 4 fall outside the 3-bit signed range [-4, 3] and are refused.
  for (int bad : {-5, 4}) {
    split.offset_x = bad;
    expect_error<std::runtime_error>([&] { format_common(&regs, split, 8, 8, 8, ActivationType::ReLU); },
                                     signed_message(bad, 3));
  }
}

TEST(CommonConfigRegisters, FieldOverflowsAndImageSize) {
  TransposedCnpSplit split = sample_split();
  split.out_width = 256;  // 8-bit field
  NpRegisters regs = default_np_regs(np(1, 1, 0), 1, false, false);
  expect_error<std::runtime_error>([&] { format_common(&regs, split, 8, 8, 8, ActivationType::ReLU); },
                                   overflow_message(256, 8));
  // A 10-word image is refused as an invalid argument.
  NpRegisters short_image(10, 0);
  expect_error<std::invalid_argument>(
      [&] { format_common(&short_image, sample_split(), 8, 8, 8, ActivationType::ReLU); },
      "An NP register image holds 64 words.");
}

// A skip-DMA load at column 6, id 2, shared by the merge tests.
const hw::Component kLoad = at(6, 1, 2, hw::Type::SKIP_DMA_LOAD, 3);

TEST(MergeLayerRegisters, AddWithDualOutputToOneNp) {
  NpRegisters regs = default_np_regs(np(1, 1, 0), 1, false, true);
  regs[52] |= 0x8;        // cleared
  regs[48] |= 0x000E0000;  // bits 17..19 kept
  const MergeView merge{true, 9, true, 12, true};
  // Two source NPs and one dual-output destination, so the merge's dual output goes to a single
  // NP.
  format_merge_layer_registers(&regs, {np(2, 1, 0), np(3, 1, 1)}, &merge, &kLoad, {np(5, 2, 1)});
  // Merge index 9 shows in the high half of word 52.
  EXPECT_EQ(regs[52], 0x00090097u);
  EXPECT_EQ(regs[53], 0x80400601u);
  EXPECT_EQ(regs[1], 0x80000020u);
  EXPECT_EQ(regs[47], 0x05020000u);
  EXPECT_EQ(regs[48], 0x0C2F0502u);
}

TEST(MergeLayerRegisters, ConcatenateWithDualOutputToSeveralNps) {
  NpRegisters regs = default_np_regs(np(1, 1, 0), 1, false, false);
  const MergeView merge{false, 200, true, 3, false};
  // One source and two dual-output destinations; merge index 200 = 0xC8 shows in the high half of
  // word 52, as 9 did above.
  format_merge_layer_registers(&regs, {np(9, 1, 0)}, &merge, &kLoad, {np(7, 1, 0), np(4, 2, 3)});
  EXPECT_EQ(regs[52], 0x00C80013u);
  EXPECT_EQ(regs[47], 0x09040000u);
  EXPECT_EQ(regs[48], 0x03100704u);
}

TEST(MergeLayerRegisters, WithoutMergeOnlyMarksNotFirst) {
  NpRegisters regs = default_np_regs(np(1, 1, 0), 1, false, false);
  const NpRegisters before = regs;
  // With no merge and no load, only word 52 changes, to 0x80, the not-first marking.
  format_merge_layer_registers(&regs, {np(2, 1, 0)}, nullptr, nullptr, {});
  NpRegisters expected = before;
  expected[52] = 0x80;
  EXPECT_EQ(regs, expected);
}

TEST(MergeLayerRegisters, Refusals) {
  NpRegisters regs = default_np_regs(np(1, 1, 0), 1, false, false);
  const MergeView add{true, 9, false, 0, false};
  // An Add merge requires a skip-DMA load.
  expect_error<std::runtime_error>([&] { format_merge_layer_registers(&regs, {np(2, 1, 0)}, &add, nullptr, {}); },
                                   "Skip DMA load should not be null.");
  const hw::Component load_id4 = at(6, 1, 4, hw::Type::SKIP_DMA_LOAD, 1);
  // A load id of 4 is reported as the value 16 overflowing a 4-bit field.
  expect_error<std::runtime_error>([&] { format_merge_layer_registers(&regs, {np(2, 1, 0)}, &add, &load_id4, {}); },
                                   overflow_message(16, 4));
  const MergeView dual{true, 9, true, 1, false};
  // A dual output with no destinations is rejected as an invalid argument.
  EXPECT_THROW(format_merge_layer_registers(&regs, {np(2, 1, 0)}, &dual, &kLoad, {}), std::invalid_argument);
}

TEST(PoolingRegisters, PadsApplyAtTheEdgesOfThePartition) {
  struct Case {
    Shape input;
    NpSpace partition;
    PaddingParams pads;  // top, bottom, left, right
    uint32_t pad_bits;   // word 27 bits 12..15
  };
  // A side's bit is set only where the partition touches that edge of the input and its pad is
  // nonzero. The partition at (4, 4) touches no edge. The one at (0, 6) touches bottom, left and
  // right, but its left pad is 0, so only bottom and right remain. The 4 x 6 one at (0, 0) touches
  // only top and left.
  const Case cases[] = {
      {Shape{8, 6, 4}, NpSpace(0, 0, Shape{8, 6, 4}), {1, 1, 1, 1}, 0xF},
      {Shape{16, 12, 4}, NpSpace(4, 4, Shape{8, 4, 4}), {1, 1, 1, 1}, 0x0},
      {Shape{8, 12, 4}, NpSpace(0, 6, Shape{8, 6, 4}), {1, 2, 0, 3}, 0x5},
      {Shape{8, 12, 4}, NpSpace(0, 0, Shape{4, 6, 4}), {1, 2, 3, 3}, 0xA},
  };
  for (const Case& c : cases) {
    NpRegisters regs = default_np_regs(np(1, 1, 0), 1, false, false);
    regs[27] = 0x200;  // bit 9: cleared
    format_cnp_pooling_registers(&regs, c.input, c.partition, 2, 2, true, c.pads, false);
    EXPECT_EQ(regs[27], 0x122u | (c.pad_bits << 12)) << c.partition.x << "," << c.partition.y;
    // Word 2 keeps its default 8 when the last argument is false.
    EXPECT_EQ(regs[2], 8u);
  }
}

TEST(PoolingRegisters, NoPoolingAndMaxPoolInput) {
  PoolingCalculatedParams params;
  params.pad_top = 3;
  params.is_global = true;
  // get_no_pooling_params turns params into a pass-through: pool size 1, strides 1, output equal
  // to the 8 x 6 input, pads zero and not global.
  const uint32_t pool_size = get_no_pooling_params(&params, 8, 6);
  EXPECT_EQ(pool_size, 1u);
  EXPECT_EQ(params.stride_x, 1);
  EXPECT_EQ(params.stride_y, 1);
  EXPECT_EQ(params.output_width, 8u);
  EXPECT_EQ(params.output_height, 6u);
  EXPECT_EQ(params.pad_top, 0);
  EXPECT_FALSE(params.is_global);

  NpRegisters regs = default_np_regs(np(1, 1, 0), 1, false, false);
  format_cnp_pooling_registers(&regs, Shape{8, 6, 4}, NpSpace(0, 0, Shape{8, 6, 4}), pool_size,
                               static_cast<uint8_t>(params.stride_x), params.is_global, pooling_pads(params), true);
  EXPECT_EQ(regs[27], 0x11u);
  // With the last argument true, word 2 gains bit 8 on top of its default 8.
  EXPECT_EQ(regs[2], 0x108u);
  expect_error<std::runtime_error>(
      [&] {
        // A pool size of 8 does not fit the 3-bit field.
        format_cnp_pooling_registers(&regs, Shape{8, 6, 4}, NpSpace(0, 0, Shape{8, 6, 4}), 8, 1, false, {}, false);
      },
      overflow_message(8, 3));
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
