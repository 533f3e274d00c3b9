/*
 * Checks the CNP weight formatters: the container and image sizes they report, the DMA target they
 * pick for each kernel and bit width, and the word images they build from int8 (K, K, C, F)
 * tensors at 8 and 4 bits. Each test fills a tensor through weights() with a value function, often
 * one that encodes position into the value so each image byte can be traced back to its source. It
 * then compares whole images or chosen words. Failures go through expect_error, which also matches
 * the thrown message.
 */
#include "v2/cnp_weights_formatting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "v2/v2_test_util.h"

namespace lumeq {
namespace v2 {
namespace {

using v2_test::bits;
using v2_test::expect_error;
using v2_test::signed_message;

using Value = std::function<int(uint32_t x, uint32_t y, uint32_t c, uint32_t f)>;

// An int8 (K, K, C, F) tensor in the given layout.
std::unique_ptr<Dense> weights(uint32_t k, uint32_t c, uint32_t f, const Value& value,
                               Dense::Layout layout = Dense::Layout::RowMajor) {
  auto t = Dense::create(TensorType::int8, Shape{k, k, c, f}, layout);
  // Indexing through the tensor's own strides lets one fill loop serve both layouts, so a
  // formatter's output can be compared across row-major and column-major storage.
  const auto& s = t->strides();
  int8_t* data = t->data<int8_t>();
  for (uint32_t x = 0; x < k; ++x)
    for (uint32_t y = 0; y < k; ++y)
      for (uint32_t ch = 0; ch < c; ++ch)
        for (uint32_t n = 0; n < f; ++n) data[x * s[0] + y * s[1] + ch * s[2] + n * s[3]] = int8_t(value(x, y, ch, n));
  return t;
}

// Nonzero at exactly one (x, y, c, f), so a test can find where that single weight lands and check
// that nothing else is written.
Value only(uint32_t x0, uint32_t y0, uint32_t c0, uint32_t f0, int v) {
  return [=](uint32_t x, uint32_t y, uint32_t c, uint32_t f) {
    return x == x0 && y == y0 && c == c0 && f == f0 ? v : 0;
  };
}

// Used to prove that a formatter put nothing beyond the few words a test checks.
size_t nonzero_words(const std::vector<uint32_t>& image) {
  size_t n = 0;
  for (uint32_t w : image) n += w != 0;
  return n;
}

TEST(CnpWeightSizes, ChannelContainers) {
  struct Case {
    uint32_t kernel, filters;
    uint8_t bits;
    uint32_t conv, depthwise;
  };
  // Kernel 3 with 13 filters takes two groups of 8 filters, 2 x 6 = 12, and 6 at 4 bits; zero
  // filters give zero.
  const Case cases[] = {
      {1, 25, 8, 4, 0},  {3, 13, 8, 12, 13}, {4, 9, 8, 24, 18},  {5, 8, 8, 20, 24},   {7, 1, 8, 56, 7},
      {1, 25, 4, 2, 0},  {3, 13, 4, 6, 7},   {5, 9, 4, 16, 14},  {7, 16, 4, 42, 56},  {3, 0, 8, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conv2d_ch_cont_100b_size(c.kernel, c.filters, c.bits), c.conv) << c.kernel << "/" << int(c.bits);
    // Kernel 1 is skipped for depthwise because dwc_ch_cont_100b_size rejects it, as
    // UnknownKernelSizes shows.
    if (c.kernel != 1) {
      EXPECT_EQ(dwc_ch_cont_100b_size(c.kernel, c.filters, c.bits), c.depthwise) << c.kernel << "/" << int(c.bits);
    }
  }
  // 60 is the kernel-3, 13-filter container of 12 times 5 channels; 48 is the kernel-5, 4-bit
  // container of 16 times 3.
  EXPECT_EQ(conv2d_cnp_formatted_weight_100b_size(3, 13, 5, 8), 60u);
  EXPECT_EQ(conv2d_cnp_formatted_weight_100b_size(5, 9, 3, 4), 48u);
  // Both 32-bit sizes here are four words per unit: 56 x 2 = 112 units give 448, and 48 units give
  // 192.
  EXPECT_EQ(conv2d_cnp_formatted_weight_32b_size(7, 8, 2, 8), 448u);
  EXPECT_EQ(conv2d_cnp_formatted_weight_32b_size(5, 9, 3, 4), 192u);
  EXPECT_EQ(dwc_cnp_formatted_weight_32b_size(5, 2, 8), 18u);
  // The 4-bit sizes are rounded up, 12 to 16 and 42 to 48, while the 8-bit 18 is not.
  EXPECT_EQ(dwc_cnp_formatted_weight_32b_size(5, 2, 4), 16u);   // 12, padded
  EXPECT_EQ(dwc_cnp_formatted_4bit_weight_32b_size(7, 3), 48u);  // 42, padded
}

// 910 channels of 6 units x 3 words = 16380 stay as computed. 911 channels need 16398 words and
// become 16400. The depthwise 5461 channels of one 3-word unit (16383 words) give 16384.
TEST(CnpWeightSizes, XlImagesArePaddedToSixteenWords) {
  EXPECT_EQ(conv2d_cnp_formatted_weight_32b_size(3, 8, 910, 8), 16380u);  // fits a plain block
  EXPECT_EQ(conv2d_cnp_formatted_weight_32b_size(3, 8, 911, 8), 16400u);  // 16398 needs XL
  EXPECT_EQ(dwc_cnp_formatted_weight_32b_size(3, 5461, 8), 16384u);
  EXPECT_EQ(conv2d_cnp_formatted_weight_32b_size(3, 8, 1401, 4), 16812u);  // never padded
  const auto image = format_conv2d_cnp_weights(*weights(3, 911, 8, [](auto...) { return 1; }), 0, 8, 8);
  ASSERT_EQ(image.size(), 16400u);
  // The last real word holds four weights of 1, and the two padding words after it stay zero.
  EXPECT_EQ(image[16397], 0x01010101u);
  EXPECT_EQ(image[16398], 0u);
  EXPECT_EQ(image[16399], 0u);
}

TEST(CnpWeightSizes, UnknownKernelSizes) {
  using F = std::function<void()>;
  // The same bad kernel gives different messages from different functions. Kernel 4 is rejected at
  // 4 bits but accepted at 8 bits in the size table above.
  const std::pair<F, const char*> cases[] = {
      {[] { conv2d_ch_cont_100b_size(2, 8, 8); }, "ch_cont_size: Unexpected kernel size."},
      {[] { conv2d_cnp_formatted_weight_32b_size(6, 8, 1, 8); }, "ch_cont_size: Unexpected kernel size."},
      {[] { conv2d_ch_cont_100b_size(4, 8, 4); }, "Unsupported kernel size."},
      {[] { dwc_ch_cont_100b_size(1, 8, 8); }, "ch_cont_size: Unexpected kernel size."},
      {[] { dwc_ch_cont_100b_size(4, 8, 4); }, "Invalid kernel size."},
      {[] { dwc_cnp_formatted_4bit_weight_32b_size(1, 8); }, "Invalid kernel size."},
      {[] { conv2d_dma_target(2, 8); }, "cnp_weight_format: Unexpected kernel size."},
      {[] { dwc_dma_target(1, 8); }, "cnp_weight_format: Unexpected kernel size."},
      {[] { format_conv2d_cnp_weights(*weights(2, 1, 1, [](auto...) { return 0; }), 0, 1, 8); },
       "ch_cont_size: Unexpected kernel size."},
      {[] { format_conv2d_4bit_weights(*weights(4, 1, 1, [](auto...) { return 0; }), 0, 1); },
       "Unsupported kernel size."},
      {[] { format_depthwise_conv_cnp_4bit_weights(*weights(4, 1, 1, [](auto...) { return 0; }), 0, 1); },
       "Invalid kernel size."},
  };
  for (const auto& [call, message] : cases) {
    expect_error<std::runtime_error>(call, message);
  }
}

TEST(CnpWeightTargets, ByKernelAndBits) {
  for (uint32_t k : {1u, 3u, 4u, 5u}) EXPECT_EQ(conv2d_dma_target(k, 8), dma::Target::Weights1) << k;
  // Kernel 7 at 8 bits and kernel 4 at 4 bits both move conv weights to Weights0.
  EXPECT_EQ(conv2d_dma_target(7, 8), dma::Target::Weights0);
  EXPECT_EQ(conv2d_dma_target(4, 4), dma::Target::Weights0);
  for (uint32_t k : {3u, 4u, 5u, 7u}) EXPECT_EQ(dwc_dma_target(k, 8), dma::Target::Weights1) << k;
  EXPECT_EQ(dwc_dma_target(9, 4), dma::Target::Weights0);
}

TEST(Conv2dWeights8Bit, Kernel3ThirteenFiltersInTwoGroups) {
  const auto w = weights(3, 2, 13, [](uint32_t x, uint32_t y, uint32_t c, uint32_t f) {
    // Weight values are 1 + x + 3y + 9f + 120c, so 0x0A in image[0] is filter 1, x 0 (1 + 9). A
    // row packs 3 bytes for each of 8 filter slots (24 bytes, 6 words). A group is 3 rows (18
    // words), and a channel is two groups (36 words).
    return 1 + x + 3 * y + 9 * f + 120 * c;
  });
  const auto image = format_conv2d_cnp_weights(*w, 0, 13, 8);
  ASSERT_EQ(image.size(), 72u);
  EXPECT_EQ(image[0], 0x0A030201u);   // filter 0 row 0, filter 1 x 0
  EXPECT_EQ(image[6], 0x0D060504u);   // row 1 starts at byte 24
  EXPECT_EQ(image[18], 0x524B4A49u);  // the second group: filters 8..12
  // Filter 12 is slot 4 of the second group: byte 12 of its row, value 1 + 108 = 0x6D.
  EXPECT_EQ(image[21], 0x006F6E6Du);  // filter 12; slots 5-7 stay zero
  EXPECT_EQ(image[22], 0u);
  EXPECT_EQ(image[23], 0u);
  EXPECT_EQ(image[36], 0x827B7A79u);  // channel 1's container
}

TEST(Conv2dWeights8Bit, ColumnMajorTensorAndFilterSlice) {
  const Value value = [](uint32_t x, uint32_t y, uint32_t c, uint32_t f) { return 1 + x + 3 * y + 9 * f + 120 * c; };
  const auto row_major = weights(3, 2, 13, value);
  const auto col_major = weights(3, 2, 13, value, Dense::Layout::ColMajor);
  // Only element values count, not storage order.
  EXPECT_EQ(format_conv2d_cnp_weights(*row_major, 3, 7, 8), format_conv2d_cnp_weights(*col_major, 3, 7, 8));
  // Filters 8..12 form one group per channel, 18 words each, and word 0 equals word 18 of the full
  // image.
  const auto image = format_conv2d_cnp_weights(*row_major, 8, 5, 8);
  ASSERT_EQ(image.size(), 36u);
  EXPECT_EQ(image[0], 0x524B4A49u);
}

TEST(Conv2dWeights8Bit, Kernel5RowsOfSixBytes) {
  const auto w = weights(5, 1, 8, [](uint32_t x, uint32_t y, uint32_t, uint32_t f) { return 1 + x + 5 * y + 25 * f; });
  const auto image = format_conv2d_cnp_weights(*w, 0, 8, 8);
  // A row takes 6 bytes per filter (5 weights and a zero); 8 filters make 48 bytes, so 12 words a
  // row and 60 for 5 rows.
  ASSERT_EQ(image.size(), 60u);
  EXPECT_EQ(image[0], 0x04030201u);
  EXPECT_EQ(image[1], 0x1B1A0005u);  // sixth byte zero, then filter 1
  EXPECT_EQ(image[12], 0x09080706u);  // row 1 after 48 bytes
}

TEST(Conv2dWeights8Bit, Kernel7WeightSixStraddlesTheHalves) {
  const auto w = weights(7, 1, 2, [](uint32_t x, uint32_t y, uint32_t, uint32_t f) {
    // Filter 0, row 0 holds 1..6 and -73 (0xB7) at x 6; filter 1 has only 9 at row 1, x 0.
    return f == 0 && y == 0 ? (x == 6 ? -73 : int(x) + 1) : (f == 1 && y == 1 && x == 0 ? 9 : 0);
  });
  const auto image = format_conv2d_cnp_weights(*w, 0, 2, 8);
  // 224 words over 7 rows give 32 words a row and four words per filter slot, so filter 1 of row 1
  // starts at word 32 + 4.
  ASSERT_EQ(image.size(), 224u);
  EXPECT_EQ(image[0], 0x04030201u);
  EXPECT_EQ(image[1], 0x00030605u);  // x 4, x 5, low bits of 0xB7 in bits 16-17
  EXPECT_EQ(image[2], 0x2Du);        // its bits 2-7
  EXPECT_EQ(image[3], 0u);
  EXPECT_EQ(image[36], 9u);  // filter 1, row 1: weight word 8 + 1
  EXPECT_EQ(nonzero_words(image), 4u);
}

TEST(Conv2dWeights4Bit, NibbleStreams) {
  struct Case {
    const char* name;
    uint32_t kernel, filters;
    Value value;
    uint32_t size;
    std::vector<std::pair<uint32_t, uint32_t>> words;  // index, value; every other word 0
  };
  const Case cases[] = {
      // 24 nibbles per weight word; no range check, the low 4 bits.
      {"K1", 1, 25,
       [](uint32_t, uint32_t, uint32_t, uint32_t f) {
         // 23 keeps only 0x7. Filter 11 is nibble 11 at bit 44 (word 1, 0x4000). Filter 12 opens
         // the second half at word 2, and filter 24 opens the next weight word at word 4.
         return f == 0 ? 23 : f == 11 ? 4 : f == 12 ? 5 : f == 24 ? 2 : 0;
       },
       8, {{0, 0x7}, {1, 0x4000}, {2, 0x5}, {4, 0x2}}},
      // Halves of 48 bits: the 13th nibble starts the second half.
      {"K3", 3, 8, only(0, 0, 0, 4, 6), 12, {{2, 0x6}}},
      // Halves of 50 bits: the 13th nibble straddles them.
      {"K5", 5, 3, only(2, 0, 0, 2, -5), 32, {{1, 0x30000}, {2, 0x2}}},
      // Three weight words per row: slots 0-2, 3-5, 6-7.
      {"K7 slot 3", 7, 8, only(0, 0, 0, 3, 1), 84, {{4, 1}}},
      {"K7 slot 6", 7, 8, only(0, 0, 0, 6, 2), 84, {{8, 2}}},
      {"K7 row 1", 7, 8, only(0, 1, 0, 0, 3), 84, {{12, 3}}},
      {"K7 slot 2 x 6", 7, 8, only(6, 0, 0, 2, -1), 84, {{2, 0xC0000000}, {3, 0x3}}},
  };
  for (const Case& c : cases) {
    // Every case has one channel, and the image must match zeros everywhere but the listed words,
    // so a stray nibble anywhere fails.
    const auto image = format_conv2d_cnp_weights(*weights(c.kernel, 1, c.filters, c.value), 0, c.filters, 4);
    ASSERT_EQ(image.size(), c.size) << c.name;
    std::vector<uint32_t> expected(c.size, 0);
    for (const auto& [index, word] : c.words) expected[index] = word;
    EXPECT_EQ(image, expected) << c.name;
  }
}

TEST(Conv2dWeights4Bit, GroupsAndChannelsStartFreshStreams) {
  const auto w = weights(3, 2, 9, [](uint32_t x, uint32_t y, uint32_t c, uint32_t f) {
    // Only filter 8, the lone member of group 1, is nonzero, with 1 + c.
    return x == 0 && y == 0 && f == 8 ? 1 + c : 0;
  });
  const auto image = format_conv2d_cnp_weights(*w, 0, 9, 4);
  ASSERT_EQ(image.size(), 48u);  // 6 weight words per channel
  // Filter 8 lands at the start of word 12 instead of continuing channel 0's nibble stream, so
  // each group and each channel opens a fresh stream.
  EXPECT_EQ(image[12], 1u);      // channel 0, group 1
  EXPECT_EQ(image[36], 2u);      // channel 1, group 1
  EXPECT_EQ(nonzero_words(image), 2u);
}

TEST(DepthwiseWeights8Bit, RowLayoutsAndChannelStrides) {
  // Values are 1 + x + 7y + 50ch. At kernel 5 a row is 6 bytes and a channel 30, so channel 1's
  // first bytes are 51 and 52.
  const Value value = [](uint32_t x, uint32_t y, uint32_t, uint32_t ch) { return 1 + x + 7 * y + 50 * ch; };
  const auto k5 = format_depthwise_conv_cnp_weights(*weights(5, 1, 2, value), 0, 2, 8);
  ASSERT_EQ(k5.size(), 18u);
  EXPECT_EQ(k5[0], 0x04030201u);
  EXPECT_EQ(k5[1], 0x09080005u);               // x 4, a zero byte, then row 1
  EXPECT_EQ(bits(k5[7], 16, 16), 0x3433u);     // channel 1 starts at byte 30
  // Two channels fill 60 bytes (15 words), and the remaining 3 of the 18 words must be zero.
  EXPECT_EQ(k5[15] | k5[16] | k5[17], 0u);     // the last 12 bytes
  // Start 1, count 1 selects channel 1 alone, packed from word 0 in the 12-byte rows of kernel 7.
  const auto k7 = format_depthwise_conv_cnp_weights(*weights(7, 1, 3, value), 1, 1, 8);
  ASSERT_EQ(k7.size(), 21u);
  EXPECT_EQ(k7[0], 0x36353433u);  // channel 1, x 0..3
  EXPECT_EQ(k7[1], 0x38370000u);  // two zero bytes, x 4, x 5
  EXPECT_EQ(k7[2], 0x39u);        // x 6, three zero bytes
  const auto k4 = format_depthwise_conv_cnp_weights(*weights(4, 1, 1, value), 0, 1, 8);
  ASSERT_EQ(k4.size(), 6u);
  // A kernel-4 row is 6 bytes, so row 1 (values 8, 9) begins in the upper half of word 1.
  EXPECT_EQ(k4[1], 0x09080000u);  // row 1 at byte 6
}

// Weight (x, y) of channel ch is 1 + x + 8y + 64ch: every byte of the image
// tells where it came from.
int dwc_value(uint32_t x, uint32_t y, uint32_t, uint32_t ch) { return int(1 + x + 8 * y + 64 * ch); }

TEST(DepthwiseWeights8Bit, Kernel3ChannelsOwnAWholeWeightWord) {
  // 12 bytes per channel: rows at bytes 0, 3, 6, then 3 zero bytes.
  EXPECT_EQ(format_depthwise_conv_cnp_weights(*weights(3, 1, 2, dwc_value), 0, 2, 8),
            (std::vector<uint32_t>{0x09030201, 0x12110b0a, 0x00000013, 0x49434241, 0x52514b4a, 0x00000053}));
  // Selecting channel 2 alone puts its bytes, 129 (1 + 128) onward, from word 0.
  EXPECT_EQ(format_depthwise_conv_cnp_weights(*weights(3, 1, 3, dwc_value), 2, 1, 8),
            (std::vector<uint32_t>{0x89838281, 0x92918b8a, 0x00000093}));
}

// Every channel of a run lands at i x stride and each of its rows follows
// the row pattern of the weight-format table ('0'..'6' = weight x, '-' = a
// zero byte); the reference knows nothing but those two columns.
TEST(DepthwiseWeights8Bit, ChannelStridesAndRowsOfEveryKernel) {
  struct Case {
    uint32_t kernel;
    const char* row;
    uint32_t stride;
    uint32_t weight_words;  // counted per channel
  };
  // Each channel's stride is its rows rounded up to whole 3-word weight words: kernel 3 gives 3 x
  // 3 = 9 bytes, rounded to 12.
  const Case cases[] = {
      {3, "012", 12, 1}, {4, "0123--", 24, 2}, {5, "01234-", 30, 3}, {7, "0123--456---", 84, 7}};
  const uint32_t channels = 3;
  for (const Case& c : cases) {
    const auto image = format_depthwise_conv_cnp_weights(*weights(c.kernel, 1, channels, dwc_value), 0, channels, 8);
    std::vector<uint8_t> expected(image.size() * 4, 0);
    const size_t row_bytes = std::string(c.row).size();
    for (uint32_t ch = 0; ch < channels; ++ch)
      for (uint32_t y = 0; y < c.kernel; ++y)
        for (size_t b = 0; b < row_bytes; ++b)
          if (c.row[b] != '-') {
            // The reference byte offset is channel x stride + row x row_bytes + position in the
            // row pattern; '-' positions stay zero.
            expected.at(ch * c.stride + y * row_bytes + b) = uint8_t(dwc_value(uint32_t(c.row[b] - '0'), y, 0, ch));
          }
    // Kernel 7 expects 3 words x 3 channels x 7 = 63 words. At kernel 5, 90 of 108 bytes are data,
    // and the trailing 18 must be zero.
    ASSERT_EQ(image.size(), 3u * channels * c.weight_words) << "K " << c.kernel;
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(bits(image[i / 4], 8 * (i % 4), 8), expected[i]) << "K " << c.kernel << ", byte " << i;
    }
  }
}

TEST(DepthwiseWeights4Bit, EachChannelStartsAHalf) {
  const Value corner = [](uint32_t x, uint32_t y, uint32_t, uint32_t ch) {
    return x + y == 0 ? (ch == 0 ? -8 : 1) : 0;
  };
  // Channel 0's -8 keeps its low nibble 0x8, and each channel takes its own 2-word half.
  const auto k3 = format_depthwise_conv_cnp_weights(*weights(3, 1, 2, corner), 0, 2, 4);
  EXPECT_EQ(k3, (std::vector<uint32_t>{0x8, 0, 0x1, 0}));
  const auto k5 = format_depthwise_conv_cnp_4bit_weights(
      *weights(5, 1, 1, [](uint32_t x, uint32_t y, uint32_t, uint32_t) { return x == 0 ? int(y) + 1 : 0; }), 0, 1);
  // Rows of 5 nibbles use 20 bits, so two rows fit a half: rows 0-1, 2-3 and 4 start words 0, 2
  // and 4.
  EXPECT_EQ(k5, (std::vector<uint32_t>{0x00200001, 0, 0x00400003, 0, 0x5, 0}));
  const auto k7 = format_depthwise_conv_cnp_4bit_weights(*weights(7, 1, 1, only(6, 6, 0, 0, 7)), 0, 1);
  ASSERT_EQ(k7.size(), 14u);
  // At kernel 7 each row takes its own half, 14 words in all.
  EXPECT_EQ(k7[12], 0x07000000u);  // row 6, x 6: half 6, bits 24..27
  // 8 is outside the signed 4-bit range -8..7. Unlike the conv 4-bit path, which keeps the low
  // bits, this call throws.
  expect_error<std::runtime_error>(
      [] { format_depthwise_conv_cnp_weights(*weights(3, 1, 1, only(1, 1, 0, 0, 8)), 0, 1, 4); }, signed_message(8, 4));
}

TEST(CnpWeights, EmptySelectionsAndBadTensors) {
  const auto w = weights(3, 2, 4, [](auto...) { return 1; });
  // A zero-filter selection yields an empty image for both formatters at both widths.
  EXPECT_TRUE(format_conv2d_cnp_weights(*w, 0, 0, 8).empty());
  EXPECT_TRUE(format_conv2d_cnp_weights(*w, 0, 0, 4).empty());
  EXPECT_TRUE(format_depthwise_conv_cnp_weights(*w, 0, 0, 8).empty());
  EXPECT_TRUE(format_depthwise_conv_cnp_weights(*w, 0, 0, 4).empty());
  // Filters 2..4 run past the tensor's 4 filters.
  EXPECT_THROW(format_conv2d_cnp_weights(*w, 2, 3, 8), std::invalid_argument);
  const auto flat = Dense::create(TensorType::int8, Shape{3, 3, 2}, Dense::Layout::RowMajor);
  // A rank-3 tensor is rejected as an invalid argument; uint8 weights fail with a runtime error
  // instead.
  EXPECT_THROW(format_conv2d_cnp_weights(*flat, 0, 1, 8), std::invalid_argument);
  const auto unsigned_weights = Dense::create(TensorType::uint8, Shape{3, 3, 1, 1}, Dense::Layout::RowMajor);
  EXPECT_THROW(format_conv2d_cnp_weights(*unsigned_weights, 0, 1, 8), std::runtime_error);
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
