// Weight and output-stage images of the HRC memories.
#include <gtest/gtest.h>

#include <memory>

#include "program/hrc_sram_formatting.h"
#include "program/program_test_util.h"

namespace lumeq {
namespace {

using program_test::expect_error;
using Images = std::vector<std::vector<uint32_t>>;

// Depends on the position within the kernel, the channel and the filter, so misplaced bytes show
// up; the int8 cast wraps. For example, (0, 0, 0, 0) gives 1.
int8_t weight_value(uint32_t i, uint32_t j, uint32_t c, uint32_t f, uint32_t k) {
  return static_cast<int8_t>((i * k + j) * 7 + c * 50 + f * 13 + 1);
}

// An int8 weights tensor of K x K kernels, C channels and F filters whose
// values come from weight_value.
std::unique_ptr<Dense> weights(uint32_t k, uint32_t c, uint32_t f, Dense::Layout layout = Dense::Layout::RowMajor) {
  const bool row = layout == Dense::Layout::RowMajor;
  // RowMajor is K x K x C x F; ColMajor reverses the dimensions, so both describe the same logical
  // element order.
  auto w = Dense::create(TensorType::int8, row ? Shape{k, k, c, f} : Shape{f, c, k, k}, layout);
  const auto& s = w->strides();
  int8_t* data = w->data<int8_t>();
  for (uint32_t i = 0; i < k; ++i)
    for (uint32_t j = 0; j < k; ++j)
      for (uint32_t ch = 0; ch < c; ++ch)
        for (uint32_t fi = 0; fi < f; ++fi) {
          // The offset comes from the tensor's strides, so element (i, j, ch, fi) gets the same
          // value in either layout; the ColumnMajor test relies on this.
          const uint64_t at = row ? i * s[0] + j * s[1] + ch * s[2] + fi * s[3]
                                  : fi * s[0] + ch * s[1] + j * s[2] + i * s[3];
          data[at] = weight_value(i, j, ch, fi, k);
        }
  return w;
}

uint8_t byte_at(const std::vector<uint32_t>& image, uint32_t line, uint32_t slot) {
  // Each line takes three words (12 bytes). Slot s is byte s % 4 of word s / 4, lowest byte first;
  // for example, slot 5 is bits 8 to 15 of word line * 3 + 1.
  return static_cast<uint8_t>(image.at(line * 3 + slot / 4) >> (8 * (slot % 4)));
}

std::vector<size_t> sizes(const Images& images) {
  return {images[0].size(), images[1].size(), images[2].size()};
}

TEST(HrcWeights, ThreeChannelsEachInItsOwnSram) {
  for (uint32_t k : {3u, 6u}) {
    SCOPED_TRACE(k);
    // Each filter takes ceil(k * k / 9) lines of nine weights: k = 3 needs 1 line, k = 6 (36
    // weights) needs 4.
    const uint32_t filters = 2, lines = (k * k + 8) / 9;
    const auto images = format_hrc_weights(*weights(k, 3, filters));
    ASSERT_EQ(sizes(images), (std::vector<size_t>(3, 3 * lines * filters)));
    for (uint32_t c = 0; c < 3; ++c)
      for (uint32_t f = 0; f < filters; ++f)
        for (uint32_t w = 0; w < k * k; ++w) {
          // Channel c goes to image c. Weight w of filter f sits at line f * lines + w / 9, slot w
          // % 9, with w running row by row over the kernel (row w / k, column w % k).
          ASSERT_EQ(byte_at(images[c], f * lines + w / 9, w % 9),
                    static_cast<uint8_t>(weight_value(w / k, w % k, c, f, k)))
              << "channel " << c << " filter " << f << " weight " << w;
        }
  }
}

TEST(HrcWeights, OneChannelKernel3Fills192FiltersPerSram) {
  // With one channel and k = 3, each filter takes one 3-word line, so 192 filters fill 576 words
  // and filter 193 spills 3 words into the second image.
  EXPECT_EQ(sizes(format_hrc_weights(*weights(3, 1, 192))), (std::vector<size_t>{576, 0, 0}));
  EXPECT_EQ(sizes(format_hrc_weights(*weights(3, 1, 193))), (std::vector<size_t>{576, 3, 0}));
  const auto images = format_hrc_weights(*weights(3, 1, 575));
  // 575 filters deal as 192, 192 and 191 lines, which gives 576, 576 and 573 words. Filter f sits
  // in image f / 192, line f % 192.
  EXPECT_EQ(sizes(images), (std::vector<size_t>{576, 576, 573}));
  for (uint32_t f : {0u, 191u, 192u, 400u, 574u}) {
    for (uint32_t w = 0; w < 9; ++w) {
      ASSERT_EQ(byte_at(images[f / 192], f % 192, w), static_cast<uint8_t>(weight_value(w / 3, w % 3, 0, f, 3)))
          << "filter " << f;
    }
  }
  // 576 filters would need a 577th... rather, a fourth image, which does not exist: 192 lines per
  // image in three images holds at most 575 is not implied, so only the refusal itself is checked
  // here.
  expect_error<std::runtime_error>([] { format_hrc_weights(*weights(3, 1, 576)); },
                                   "Too many lines on HRC weight formatting with the 3-kernel.");
}

TEST(HrcWeights, OneChannelKernel4SplitsFiltersOverRAndG) {
  // Sixteen weights per filter: the first 9 fill the filter's line in image 0, and the other 7
  // fill the same line in image 1.
  const auto images = format_hrc_weights(*weights(4, 1, 3));
  ASSERT_EQ(sizes(images), (std::vector<size_t>{9, 9, 0}));
  for (uint32_t f = 0; f < 3; ++f) {
    for (uint32_t w = 0; w < 16; ++w) {
      const auto& image = images[w < 9 ? 0 : 1];
      EXPECT_EQ(byte_at(image, f, w < 9 ? w : w - 9), static_cast<uint8_t>(weight_value(w / 4, w % 4, 0, f, 4)));
    }
    // Slots 7 and 8 of the image-1 line are unused and stay zero: the top byte of word 1 and all
    // of word 2.
    EXPECT_EQ(images[1][3 * f + 1] >> 24, 0u);
    EXPECT_EQ(images[1][3 * f + 2], 0u);
  }
}

TEST(HrcWeights, OneChannelLargeKernelsDealLinesToRGB) {
  struct Case {
    uint32_t k, filters;
    std::vector<size_t> sizes;
  };
  // Lines are dealt round robin: line g of the whole sequence goes to image g % 3 at line g / 3.
  // For k = 16, each filter takes 29 lines; two filters make 58 lines, split 20, 19 and 19, which
  // gives 60, 57 and 57 words.
  const Case cases[] = {{5, 1, {3, 3, 3}}, {7, 1, {6, 6, 6}}, {7, 2, {12, 12, 12}}, {16, 2, {60, 57, 57}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    const auto images = format_hrc_weights(*weights(c.k, 1, c.filters));
    ASSERT_EQ(sizes(images), c.sizes);
    const uint32_t lines = (c.k * c.k + 8) / 9;
    for (uint32_t f = 0; f < c.filters; ++f)
      for (uint32_t w = 0; w < c.k * c.k; ++w) {
        const uint32_t global_line = f * lines + w / 9;
        ASSERT_EQ(byte_at(images[global_line % 3], global_line / 3, w % 9),
                  static_cast<uint8_t>(weight_value(w / c.k, w % c.k, 0, f, c.k)))
            << "filter " << f << " weight " << w;
      }
  }
  // Unused bytes of the last line stay zero: B of a 5x5 kernel holds seven
  // weights, the last line of a 7x7 kernel four.
  const auto k5 = format_hrc_weights(*weights(5, 1, 1));
  EXPECT_EQ(k5[2][1] >> 24, 0u);
  EXPECT_EQ(k5[2][2], 0u);
  const auto k7 = format_hrc_weights(*weights(7, 1, 1));
  EXPECT_NE(k7[2][3], 0u);
  EXPECT_EQ(k7[2][4], 0u);
  EXPECT_EQ(k7[2][5], 0u);
}

TEST(HrcWeights, ColumnMajorGivesTheSameImages) {
  for (uint32_t c : {1u, 3u}) {
    // For both one and three channels, the layout of the input tensor does not change the images.
    EXPECT_EQ(format_hrc_weights(*weights(5, c, 4, Dense::Layout::ColMajor)), format_hrc_weights(*weights(5, c, 4)));
  }
}

TEST(HrcWeights, NegativeWeightsAndRefusals) {
  auto w = Dense::create(TensorType::int8, Shape{3, 3, 1, 1}, Dense::Layout::RowMajor);
  w->data<int8_t>()[0] = -1;
  // -1 is stored as its two's-complement byte 0xFF in slot 0.
  EXPECT_EQ(format_hrc_weights(*w)[0][0], 0xFFu);

  // A 6 x 6 kernel is refused with one channel, although the three-channel test accepts it.
  expect_error<std::runtime_error>([] { format_hrc_weights(*weights(6, 1, 1)); },
                                   "Wrong kernel_size at HRC recording.");
  // Two channels are refused, as are the non-square and int16 cases below, each with the exception
  // type asserted.
  EXPECT_THROW(format_hrc_weights(*weights(3, 2, 1)), std::invalid_argument);
  const auto uneven = Dense::create(TensorType::int8, Shape{2, 3, 1, 1}, Dense::Layout::RowMajor);
  EXPECT_THROW(format_hrc_weights(*uneven), std::invalid_argument);
  const auto wide = Dense::create(TensorType::int16, Shape{3, 3, 1, 1}, Dense::Layout::RowMajor);
  EXPECT_THROW(format_hrc_weights(*wide), std::runtime_error);
}

// Builds a one-dimensional tensor by copying the raw bytes of the vector.
std::unique_ptr<Dense> int8s(const std::vector<int8_t>& values) {
  return Dense::copy(reinterpret_cast<const char*>(values.data()), values.size(), TensorType::int8,
                     Shape{uint32_t(values.size())}, Dense::Layout::RowMajor);
}

std::unique_ptr<Dense> uint8s(const std::vector<uint8_t>& values) {
  return Dense::copy(reinterpret_cast<const char*>(values.data()), values.size(), TensorType::uint8,
                     Shape{uint32_t(values.size())}, Dense::Layout::RowMajor);
}

TEST(HrcActivations, RecordLayout) {
  const auto words = format_hrc_activations(*int8s({-1, -32}), *uint8s({0xAB, 1}), uint8s({17, 0}).get(),
                                            uint8s({0x85, 3}).get(), *uint8s({9, 31}), *int8s({-2, 5}));
  ASSERT_EQ(words.size(), 4u);
  // Filter 0 in word 0: -1 as six bits (0x3F) in bits 0 to 5, 0xAB in bits 6 to 13, 17 in bits 14
  // to 18, and bit 0 of the fourth value (0x85) in bit 19.
  EXPECT_EQ(words[0], 0x3Fu | 0xABu << 6 | 17u << 14 | 1u << 19);
  // Word 1 holds the rest of 0x85 (0x85 >> 1 = 0x42) in bits 0 to 6, 9 in bits 7 to 11, and -2 as
  // 0xFE in bits 12 to 19.
  EXPECT_EQ(words[1], 0x42u | 9u << 7 | 0xFEu << 12);
  EXPECT_EQ(words[2], 0x20u | 1u << 6 | 1u << 19) << "shift -32 packs as 0x20; max value 3 sets bit 19";
  EXPECT_EQ(words[3], 1u | 31u << 7 | 5u << 12);

  // The third and fourth tensors are optional; passed as nullptr, they pack as zero.
  const auto without_max = format_hrc_activations(*int8s({3}), *uint8s({2}), nullptr, nullptr, *uint8s({1}),
                                                  *int8s({1}));
  EXPECT_EQ(without_max[0] >> 14, 0u);
  EXPECT_EQ(without_max[1] & 0x7Fu, 0u);
}

TEST(HrcActivations, RangeChecks) {
  const auto one = uint8s({1});
  // Checked widths: the first value is 6-bit signed, and the third and fifth are 5-bit unsigned.
  // Each message names the value and its width.
  expect_error<std::runtime_error>(
      [&] { format_hrc_activations(*int8s({32}), *one, one.get(), one.get(), *one, *int8s({0})); },
      "32 cannot fit in a 6 bits signed integer.");
  expect_error<std::runtime_error>(
      [&] { format_hrc_activations(*int8s({0}), *one, uint8s({32}).get(), one.get(), *one, *int8s({0})); },
      "32 cannot fit in a 5 bits unsigned integer.");
  expect_error<std::runtime_error>(
      [&] { format_hrc_activations(*int8s({0}), *one, nullptr, nullptr, *uint8s({40}), *int8s({0})); },
      "40 cannot fit in a 5 bits unsigned integer.");
  // Each tensor needs one value per filter; a longer last tensor is refused.
  EXPECT_THROW(format_hrc_activations(*int8s({0}), *one, nullptr, nullptr, *one, *int8s({0, 0})),
               std::invalid_argument)
      << "fewer values than filters";
}

TEST(HrcLutVariables, RecordLayoutAndRangeChecks) {
  const auto words = format_hrc_lut_variables(*uint8s({0xAB}), *int8s({-2}), *uint8s({17}), *int8s({-1}),
                                              *int8s({5}), *uint8s({0xCD}));
  ASSERT_EQ(words.size(), 2u);
  // 17 is split: its low four bits (1) go in bits 16 to 19 of word 0, and 17 >> 4 = 1 goes in bit
  // 0 of word 1.
  EXPECT_EQ(words[0], 0xABu | 0xFEu << 8 | 1u << 16);
  // -1 as six bits (0x3F) in bits 1 to 6, 5 in bits 7 to 12, and 0xCD in bits 13 to 20.
  EXPECT_EQ(words[1], 1u | 0x3Fu << 1 | 5u << 7 | 0xCDu << 13);

  const auto one = uint8s({1});
  const auto zero = int8s({0});
  // 40 >> 4 = 2 does not fit the one high bit, so the third value must stay below 32.
  expect_error<std::runtime_error>(
      [&] { format_hrc_lut_variables(*one, *zero, *uint8s({40}), *zero, *zero, *one); },
      "2 cannot fit in a 1 bits unsigned integer.");
  expect_error<std::runtime_error>([&] { format_hrc_lut_variables(*one, *zero, *one, *int8s({32}), *zero, *one); },
                                   "32 cannot fit in a 6 bits signed integer.");
  expect_error<std::runtime_error>([&] { format_hrc_lut_variables(*one, *zero, *one, *zero, *int8s({-33}), *one); },
                                   "-33 cannot fit in a 6 bits signed integer.");
  // The first tensor has the wrong element type, int8, and is refused as a runtime error.
  EXPECT_THROW(format_hrc_lut_variables(*int8s({1}), *zero, *one, *zero, *zero, *one), std::runtime_error)
      << "scales must be unsigned bytes";
}

}  // namespace
}  // namespace lumeq
