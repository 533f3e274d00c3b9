/*
 * Tests the 50-word v1 NP register image and the learning writers that build on it. It covers
 * default contents, block target numbering, two's-complement signed fields, the common learning
 * words 36 to 38 and the CNP learning words 39 and 41. Each writer is shown to keep bits outside
 * its fields. In the overflow cases checked, the field stays unwritten when a value is refused.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/expect_error.h"
#include "v1/learning_registers.h"
#include "v1/np_registers.h"

namespace lumeq {
namespace {

using test::expect_error;

TEST(V1NpRegisters, DefaultImageHasFourPresetWords) {
  std::vector<uint32_t> regs = v1::default_np_regs();
  ASSERT_EQ(regs.size(), 50u);
  const std::map<size_t, uint32_t> preset = {{6, 0x04040000}, {12, 0x52000000}, {13, 0x10}, {37, 0xFF000000}};
  for (size_t w = 0; w < regs.size(); ++w) {
    const auto found = preset.find(w);
    EXPECT_EQ(regs[w], found == preset.end() ? 0u : found->second) << "word " << w;
  }
  regs[6] = 0;
  // Changing a returned image does not affect the next call.
  EXPECT_EQ(v1::default_np_regs()[6], 0x04040000u);  // a new image each call
}

TEST(V1NpRegisters, BlockTargets) {
  // Pins the numeric values of the block targets, so a renumbering fails here.
  EXPECT_EQ(static_cast<uint32_t>(v1::target::Weights), 0u);
  EXPECT_EQ(static_cast<uint32_t>(v1::target::Thresholds), 4u);
  EXPECT_EQ(static_cast<uint32_t>(v1::target::FnpRam), 6u);
  EXPECT_EQ(static_cast<uint32_t>(v1::target::NpRegisters), 7u);
  EXPECT_EQ(static_cast<uint32_t>(v1::target::HrcRegisters), 8u);
  EXPECT_EQ(static_cast<uint32_t>(v1::target::HrcSram), 9u);
}

TEST(V1NpRegisters, SignedFieldsAreTwosComplement) {
  std::vector<uint32_t> regs = v1::default_np_regs();
  // A 4-bit field at bit 28 holds -8 to 7. -8 is 1000, giving 0x80000000, and -1 is 1111, giving
  // 0xF0000000. 8 is refused and the word keeps its earlier value.
  v1::set_np_signed_field(&regs, 8, RegDetail{28, 4}, -8);
  EXPECT_EQ(regs[8], 0x80000000u);
  v1::set_np_signed_field(&regs, 8, RegDetail{28, 4}, -1);
  EXPECT_EQ(regs[8], 0xF0000000u);
  expect_error<std::runtime_error>([&] { v1::set_np_signed_field(&regs, 8, RegDetail{28, 4}, 8); },
                                   "8 cannot fit in a 4 bits signed integer.");
  EXPECT_EQ(regs[8], 0xF0000000u);
}

std::shared_ptr<LearningParams> learning(double num_weights, double initial, double competition, double min,
                                         double decay) {
  // Unsupervised parameters without num_classes; OverflowsAndMissingKeys shows a set holding only
  // num_weights is refused.
  return LearningParams::create(LearningType::LumeqUnsupervised, {{"num_weights", num_weights},
                                                                  {"initial_plasticity", initial},
                                                                  {"learning_competition", competition},
                                                                  {"min_plasticity", min},
                                                                  {"plasticity_decay", decay}});
}

TEST(V1LearningRegisters, CommonWordsFromLearningParams) {
  struct Case {
    double num_weights, initial, competition, min, decay;
    uint32_t word36, word37, word38;
  };
  // Every case fits this rule. Word 36 is enable bit 28 plus nearest(num_weights x (1 -
  // competition)). Word 37 is ceil(num_weights x min_plasticity) under the default top byte. Word
  // 38 is ceil(num_weights x initial x decay). In case 1, 10 x 0.75 = 7.5 gives 8, 10 x 0.11 = 1.1
  // gives 2, and 10 x 0.5 x 0.3 = 1.5 gives 2.
  const Case cases[] = {
      // nearest(7.5) = 8, ceil(1.1) = 2, ceil(5 x 0.3) = 2
      {10, 0.5, 0.25, 0.11, 0.3, 0x10000008, 0xFF000002, 2},
      // halves go away from zero: nearest(2.5) = 3
      {10, 0.25, 0.75, 0.0, 1.0, 0x10000003, 0xFF000000, 3},
      {65535, 1, 0, 1, 1, 0x1000FFFF, 0xFF00FFFF, 0xFFFF},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> regs = v1::default_np_regs();
    regs[36] = 0xEFF00000;  // bits outside the fields are kept
    const auto params = learning(c.num_weights, c.initial, c.competition, c.min, c.decay);
    v1::format_learning_common_regs(&regs, params.get());
    EXPECT_EQ(regs[36], c.word36 | 0xEFF00000);
    EXPECT_EQ(regs[37], c.word37);
    EXPECT_EQ(regs[38], c.word38);
  }
}

TEST(V1LearningRegisters, WithoutLearningOnlyTheEnableBitClears) {
  std::vector<uint32_t> regs = v1::default_np_regs();
  regs[36] = 0x10000123;
  v1::format_learning_common_regs(&regs, nullptr);
  // Without parameters only bit 28 of word 36 clears; words 37 and 38 stay at their defaults.
  EXPECT_EQ(regs[36], 0x123u);
  EXPECT_EQ(regs[37], 0xFF000000u);
  EXPECT_EQ(regs[38], 0u);
}

TEST(V1LearningRegisters, OverflowsAndMissingKeys) {
  std::vector<uint32_t> regs = v1::default_np_regs();
  // 2097152 overflows word 36's 20-bit field, and the field stays 0. With competition 1, word 36
  // gets 0, but min 1 makes word 37 need 65536, which overflows its 16 bits and leaves word 37 at
  // its default.
  expect_error<std::runtime_error>(
      [&] { v1::format_learning_common_regs(&regs, learning(2097152, 0, 0, 0, 0).get()); },
      "Attempted to write value 2097152 into a 20-bit field, which will cause an overflow.");
  EXPECT_EQ(regs[36] & 0xFFFFF, 0u);
  expect_error<std::runtime_error>(
      [&] { v1::format_learning_common_regs(&regs, learning(65536, 0, 1, 1, 0).get()); },
      "Attempted to write value 65536 into a 16-bit field, which will cause an overflow.");
  EXPECT_EQ(regs[37], 0xFF000000u);
  const auto partial = LearningParams::create(LearningType::LumeqUnsupervised, {{"num_weights", 10}});
  EXPECT_THROW(v1::format_learning_common_regs(&regs, partial.get()), std::invalid_argument);
}

TEST(V1LearningRegisters, CnpWords) {
  std::vector<uint32_t> regs = v1::default_np_regs();
  regs[39] = 0xABCD0000;
  regs[41] = 0xFFFFF000;
  // The low 16 bits of word 39 and the low 12 bits of word 41 take the two values, and the upper
  // bits are kept. 0x10000 and 0x1000 each overflow their field.
  v1::format_learning_cnp_regs(&regs, 0xFFFF, 0xFFF);
  EXPECT_EQ(regs[39], 0xABCDFFFFu);
  EXPECT_EQ(regs[41], 0xFFFFFFFFu);
  expect_error<std::runtime_error>([&] { v1::format_learning_cnp_regs(&regs, 0x10000, 0); },
                                   "Attempted to write value 65536 into a 16-bit field, which will cause an overflow.");
  expect_error<std::runtime_error>([&] { v1::format_learning_cnp_regs(&regs, 0, 0x1000); },
                                   "Attempted to write value 4096 into a 12-bit field, which will cause an overflow.");
}

}  // namespace
}  // namespace lumeq
