#include <gtest/gtest.h>

#include <map>

#include "common/expect_error.h"
#include "v1/cnp_weights_formatting.h"
#include "v1/int_packing.h"
#include "v1_fixtures.h"

namespace lumeq {
namespace {

using test::expect_error;
using v1test::put;
using v1test::weights;

// The non-zero words of a block, by index.
std::map<size_t, uint32_t> nonzero(const std::vector<uint32_t>& words) {
  std::map<size_t, uint32_t> found;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != 0) {
      found[i] = words[i];
    }
  }
  return found;
}

TEST(V1CnpWeightSizes, StandardBlocks) {
  struct Case {
    uint32_t k, C, n;
    int b;
    uint32_t words;
  };
  const Case cases[] = {
      {3, 16, 32, 1, 256}, {3, 16, 32, 2, 512}, {3, 16, 32, 4, 1024}, {1, 16, 32, 1, 256}, {1, 16, 32, 4, 512},
      {5, 8, 8, 4, 256},   {7, 8, 8, 4, 768},   {1, 1, 25, 1, 16},    {7, 1, 2048, 1, 4096},
      {3, 4, 4, 3, 0xFFFFFFFF}, {5, 4, 4, 8, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v1::get_std_cnp_sram_size(c.k, c.C, c.n, c.b), c.words) << c.k << " " << c.C << " " << c.n << " " << c.b;
  }
  expect_error<std::runtime_error>([] { v1::get_std_cnp_sram_size(2, 1, 8, 4); }, "Unsupported kernel size");
}

TEST(V1CnpWeightSizes, SeparableBlocks) {
  const std::vector<std::vector<uint32_t>> pw = {{8, 4, 1}, {7, 4, 1}, {10, 4, 2}, {12, 4, 2}, {16, 2, 1}, {25, 2, 2}};
  for (const auto& c : pw) {
    EXPECT_EQ(v1::get_nb_words_per_pw_channel(c[0], static_cast<int>(c[1])), c[2]) << c[0] << " " << c[1];
  }
  const std::vector<std::vector<uint32_t>> dw = {{3, 10, 2, 16}, {3, 10, 4, 32}, {5, 10, 4, 64}, {7, 10, 4, 144}};
  for (const auto& c : dw) {
    EXPECT_EQ(v1::get_dw_weights_sram_size(static_cast<int>(c[0]), c[1], static_cast<int>(c[2])), c[3]) << c[0];
  }
  EXPECT_EQ(v1::get_sep_cnp_sram_size(3, 10, 10, 4), 32u + 2 * 10 * 2);
  expect_error<std::runtime_error>([] { v1::get_dw_weights_sram_size(7, 1, 8); }, "Unsupported kernel size");
}

TEST(V1CnpWeights, OneBitThreeByThreeRowsHoldFiveFilters) {
  auto w = weights(6, 1, 3, 3);
  for (uint32_t f = 0; f < 6; ++f)
    for (uint32_t i = 0; i < 3; ++i)
      for (uint32_t j = 0; j < 3; ++j) put(*w, f, 0, i, j, 1);
  const auto words = v1::format_std_cnp_weights(w, false, 0, 6);
  ASSERT_EQ(words.size(), 16u);
  // Filters 0-4 take bits 10f .. 10f + 8 of row 0 (bit 10f + 9 is the pad),
  // bits 50-63 stay clear and filter 5 opens row 1.
  EXPECT_EQ(nonzero(words), (std::map<size_t, uint32_t>{{0, 0xDFF7FDFF}, {1, 0x1FF7F}, {2, 0x1FF}}));
}

TEST(V1CnpWeights, BitPlanesTakeOnlyPlusAndMinusOne) {
  auto w = weights(2, 1, 3, 3);
  const int8_t values[] = {1, -1, 2, -2, 0, 1, 0, 0, -1};
  for (uint32_t q = 0; q < 9; ++q) put(*w, 0, 0, q / 3, q % 3, values[q]);
  // 2-bit: positive plane at bit 0, negative plane at bit 10 (after the pad).
  EXPECT_EQ(nonzero(v1::format_std_cnp_weights(w, true, 0, 1)),
            (std::map<size_t, uint32_t>{{0, 0x21 | (0x102u << 10)}}));
  // 1-bit: a -1 sets nothing.
  EXPECT_EQ(nonzero(v1::format_std_cnp_weights(w, false, 0, 1)), (std::map<size_t, uint32_t>{{0, 0x21}}));
  // The block of filter 1 alone starts at bit 0.
  put(*w, 1, 0, 0, 0, 1);
  EXPECT_EQ(nonzero(v1::format_std_cnp_weights(w, false, 1, 1)), (std::map<size_t, uint32_t>{{0, 0x1}}));
}

TEST(V1CnpWeights, OneByOneUsesBothPlanesWhateverTheBits) {
  auto w = weights(25, 2, 1, 1);
  for (uint32_t f = 0; f < 25; ++f) put(*w, f, 1, 0, 0, f % 2 == 0 ? 1 : -1);
  const auto words = v1::format_std_cnp_weights(w, false, 0, 25);
  ASSERT_EQ(words.size(), 32u);
  // Channel 1 starts at word 16; 24 two-plane filters fill a 48-bit row.
  EXPECT_EQ(nonzero(words), (std::map<size_t, uint32_t>{{16, 0x99999999}, {17, 0x9999}, {18, 0x1}}));
}

TEST(V1CnpWeights, FourBitCodes) {
  auto w = weights(13, 1, 1, 1);
  put(*w, 0, 0, 0, 0, 5);
  put(*w, 1, 0, 0, 0, -5);
  put(*w, 2, 0, 0, 0, -8);
  put(*w, 12, 0, 0, 0, 3);
  const auto words = v1::format_4bits_std_cnp_weights(*w, 0, 13);
  ASSERT_EQ(words.size(), 32u);
  // +5 is 0xD, -5 is 0x5, -8 is 0; the 13th code opens row 1.
  EXPECT_EQ(nonzero(words), (std::map<size_t, uint32_t>{{0, 0x5D}, {2, 0xB}}));
}

TEST(V1CnpWeights, FourBitGroupsStreamAcrossRows) {
  // 5x5: the 13th code of the first row (filter 2, column 2) straddles
  // bits 48-49 of row 0 and bits 0-1 of row 1.
  auto w5 = weights(3, 1, 5, 5);
  put(*w5, 2, 0, 0, 2, 7);
  put(*w5, 2, 0, 0, 3, -1);
  const auto words5 = v1::format_4bits_std_cnp_weights(*w5, 0, 3);
  ASSERT_EQ(words5.size(), 32u);
  EXPECT_EQ(nonzero(words5), (std::map<size_t, uint32_t>{{1, 0x30000}, {2, 0x7}}));

  // 7x7: three filters of a kernel row to a row pair, then a new row.
  auto w7 = weights(4, 1, 7, 7);
  put(*w7, 0, 0, 0, 0, 1);
  put(*w7, 3, 0, 0, 0, 1);
  put(*w7, 0, 0, 1, 0, 1);  // kernel row 1 starts at row 6
  EXPECT_EQ(nonzero(v1::format_4bits_std_cnp_weights(*w7, 0, 4)),
            (std::map<size_t, uint32_t>{{0, 0x9}, {4, 0x9}, {12, 0x9}}));

  // 3x3: the second group of 8 filters starts 12 words on; filter 9
  // exists in the tensor but not in the block of 9 filters.
  auto w3 = weights(10, 1, 3, 3);
  put(*w3, 8, 0, 0, 0, 1);
  put(*w3, 9, 0, 0, 0, 1);
  const auto words3 = v1::format_4bits_std_cnp_weights(*w3, 0, 9);
  ASSERT_EQ(words3.size(), 32u);
  EXPECT_EQ(nonzero(words3), (std::map<size_t, uint32_t>{{12, 0x9}}));
}

TEST(V1CnpWeights, SeparableBlocks) {
  // Depthwise 3x3 at 2 bits: two kernels to a row, ten channels in 5 rows.
  auto dw = weights(1, 10, 3, 3);
  put(*dw, 0, 1, 0, 0, -1);  // channel 1 starts at bit 18
  put(*dw, 0, 2, 0, 0, 1);   // channel 2 opens row 1
  const auto dw_words = v1::format_sep_cnp_dw_weights(*dw, 2);
  ASSERT_EQ(dw_words.size(), 10u);
  EXPECT_EQ(nonzero(dw_words), (std::map<size_t, uint32_t>{{0, 0xC0000}, {2, 0x1}}));
  EXPECT_EQ((dw_words.size() + 15) / 16, 1u);  // the pointwise block's address

  // Pointwise at 4 bits: 12 codes to a row, channel blocks of 2 rows.
  auto pw = weights(13, 2, 1, 1);
  put(*pw, 0, 0, 0, 0, 7);
  put(*pw, 8, 0, 0, 0, 1);
  put(*pw, 12, 1, 0, 0, -2);
  const auto pw_words = v1::format_sep_cnp_pw_weights(*pw, 4, 0, 13);
  ASSERT_EQ(pw_words.size(), 8u);
  EXPECT_EQ(nonzero(pw_words), (std::map<size_t, uint32_t>{{0, 0x7}, {1, 0x1}, {6, 0xE}}));
  // Filters 8 to 12 only.
  EXPECT_EQ(nonzero(v1::format_sep_cnp_pw_weights(*pw, 4, 8, 5)),
            (std::map<size_t, uint32_t>{{0, 0x1}, {2, 0xE << 16}}));

  put(*dw, 0, 3, 0, 0, 2);
  expect_error<std::runtime_error>([&] { v1::format_sep_cnp_dw_weights(*dw, 2); },
                                   "2 cannot fit in a 2 bits signed integer.");
}

TEST(V1CnpWeights, SmallIntegerCodes) {
  EXPECT_EQ(int32_to_intN<2>(-2), 2u);
  EXPECT_EQ(int32_to_intN<2>(-1), 3u);
  EXPECT_EQ(int32_to_intN<2>(1), 1u);
  EXPECT_EQ(int32_to_intN<4>(-8), 8u);
  EXPECT_EQ(int32_to_intN<4>(-1), 15u);
  EXPECT_EQ(int32_to_intN<4>(7), 7u);
  expect_error<std::runtime_error>([] { int32_to_intN<2>(2); }, "2 cannot fit in a 2 bits signed integer.");
  expect_error<std::runtime_error>([] { int32_to_intN<4>(-9); }, "-9 cannot fit in a 4 bits signed integer.");
}

TEST(V1CnpWeights, Refusals) {
  expect_error<std::runtime_error>([] { v1::format_std_cnp_weights(weights(1, 1, 3, 5), false, 0, 1); },
                                   "CNP: width and height must be equal.");
  expect_error<std::runtime_error>([] { v1::format_std_cnp_weights(weights(1, 1, 2, 2), false, 0, 1); },
                                   "Unsupported kernel size");
  expect_error<std::runtime_error>([] { v1::format_4bits_std_cnp_weights(*weights(1, 1, 4, 4), 0, 1); },
                                   "Unsupported kernel size");
  expect_error<std::runtime_error>([] { v1::format_4bits_std_cnp_weights(*weights(1, 1, 5, 3), 0, 1); },
                                   "CNP: width and height must be equal.");
  const std::shared_ptr<Dense> int32 =
      Dense::create(TensorType::int32, Shape{1, 1, 3, 3}, Dense::Layout::ColMajor);
  expect_error<std::runtime_error>([&] { v1::format_std_cnp_weights(int32, false, 0, 1); },
                                   "Wrong requested type a for a tensor of type int32.");
  // Filters beyond the tensor are refused rather than read.
  EXPECT_THROW(v1::format_std_cnp_weights(weights(8, 1, 3, 3), false, 4, 5), std::invalid_argument);
  EXPECT_THROW(v1::format_sep_cnp_pw_weights(*weights(8, 1, 1, 1), 4, 8, 1), std::invalid_argument);
}

}  // namespace
}  // namespace lumeq
