/*
 * Checks the v1 CNP memory-sizing helpers against literal expected values. It covers input
 * container and SRAM sizes, single- and dual-buffer input fit against mesh-derived constraints,
 * weight word counts and the per-CNP weight fit check, and the split parameters taken from layer
 * parameters. standard_mesh supplies the constraint values that the fit tests rely on.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "mapping/mesh.h"
#include "v1/cnp_memory_fit.h"
#include "v1_fixtures.h"

namespace lumeq {
namespace {

using test::expect_error;
using v1test::conv_params;
using v1test::OneLayer;

// Builds constraints from a v1 mesh given empty lists and no optional value; the next test pins
// the resulting values: 10752 single-buffer, 5376 dual-buffer and 7168 weight words.
HardwareConstraints standard_mesh() {
  return HardwareConstraints::from_mesh(IpVersion::v1, Mesh(IpVersion::v1, {}, {}, std::nullopt, {}));
}

TEST(V1MemoryFit, InputSizes) {
  // The expected sizes agree with rounding width × bits up to whole bytes: 10×4 = 40 bits gives 5,
  // 10×1 = 10 bits gives 2, and 3×8 = 24 bits gives 3.
  EXPECT_EQ(v1::get_cnp_channel_container_size(10, 4), 5u);
  EXPECT_EQ(v1::get_cnp_channel_container_size(10, 1), 2u);
  EXPECT_EQ(v1::get_cnp_channel_container_size(3, 8), 3u);
  // Container bytes × channels, rounded up to 4-byte words, times the height: 5×3 = 15 bytes is 4
  // words, ×10 rows = 40; 4×1 = 4 bytes is 1 word, ×7 rows = 7.
  EXPECT_EQ(v1::get_cnp_input_sram_size(5, 3, 10), 40u);
  EXPECT_EQ(v1::get_cnp_input_sram_size(4, 1, 7), 7u);
}

TEST(V1MemoryFit, SingleAndDualBufferInputs) {
  const HardwareConstraints c = standard_mesh();
  ASSERT_EQ(c.input_sram_single_buffer_words, 10752u);
  ASSERT_EQ(c.input_sram_dual_buffer_words, 5376u);
  ASSERT_EQ(c.cnp_weight_words, 7168u);
  struct Case {
    uint32_t height;  // rows of one word each (4 columns of 8 bits, 1 channel)
    bool single, dual;
  };
  // 10752 rows fill the single buffer exactly. 5376 is exactly the dual-buffer capacity, so it
  // fits both ways. 10753 is one row over the single buffer.
  for (const Case& k : {Case{10752, true, false}, Case{5376, true, true}, Case{10753, false, false}}) {
    EXPECT_EQ(v1::is_cnp_input_fit_single_buffer(c, k.height, 4, 1, 8), k.single) << k.height;
    EXPECT_EQ(v1::is_cnp_input_fit_dual_buffer(c, k.height, 4, 1, 8), k.dual) << k.height;
  }
  // 2 channels of 10 columns at 4 bits: 10 bytes, 3 words a row.
  EXPECT_TRUE(v1::is_cnp_input_fit_dual_buffer(c, 1792, 10, 2, 4));
  // 1792 rows × 3 words = 5376, exactly the dual-buffer capacity; 1793 rows need 5379 words.
  EXPECT_FALSE(v1::is_cnp_input_fit_dual_buffer(c, 1793, 10, 2, 4));
}

TEST(V1MemoryFit, WeightWordsOfRealLayers) {
  OneLayer conv(LayerType::Convolutional, conv_params({{"filters", 32}}), 8, 8, 16);
  // The 32 filters passed here over 16 input channels give 256 words.
  EXPECT_EQ(v1::get_weights_size(conv.layer(), 32), 256u);
  OneLayer conv4(LayerType::Convolutional, conv_params({{"weights_bits", 4}}), 8, 8, 16);
  // With 4-bit weights the same 16 channels and 32 filters take 1024 words, four times the 256
  // above.
  EXPECT_EQ(v1::get_weights_size(conv4.layer(), 32), 1024u);
  OneLayer sep(LayerType::SeparableConvolutional, conv_params({{"weights_bits", 4}}), 8, 8, 10);
  // 72 words for this separable layer of 10 channels at 4 bits.
  EXPECT_EQ(v1::get_weights_size(sep.layer(), 10), 72u);
  // 2016 depthwise words and 1001 x 2 x 9 pointwise words: 20034 words need
  // the XL header and are raised to 20048.
  OneLayer wide(LayerType::SeparableConvolutional, conv_params({{"weights_bits", 4}, {"filters", 104}}), 4, 4, 1001);
  EXPECT_EQ(v1::get_weights_size(wide.layer(), 104), 20048u);

  // A fully connected layer is refused with the same message by the size helper and by the fit
  // check.
  OneLayer dense(LayerType::FullyConnected, {{"units", 4}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}},
                 4, 4, 1, 1);
  expect_error<std::invalid_argument>([&] { v1::get_weights_size(dense.layer(), 4); },
                                      "Unexpected layer type for CNP");
  expect_error<std::invalid_argument>([&] { v1::check_weights_size_fit_cnp(standard_mesh(), dense.layer(), 4); },
                                      "Unexpected layer type for CNP");
}

TEST(V1MemoryFit, WeightsFitOneCnp) {
  OneLayer conv(LayerType::Convolutional, conv_params({{"filters", 32}}), 8, 8, 16);  // 256 words
  HardwareConstraints c;
  c.cnp_weight_words = 128;
  // The 256-word layer passes with a limit of 128 words and fails at 127, so the check passes
  // exactly at half the layer's word count.
  EXPECT_TRUE(v1::check_weights_size_fit_cnp(c, conv.layer(), 32));
  c.cnp_weight_words = 127;
  EXPECT_FALSE(v1::check_weights_size_fit_cnp(c, conv.layer(), 32));

  // 4096 words on one input channel break the per-channel limit whatever
  // the memory; the same words over two channels do not.
  c.cnp_weight_words = 0xFFFFFFFF;
  OneLayer one(LayerType::Convolutional, conv_params({{"kernel_width", 7}, {"kernel_height", 7}}), 16, 16, 1);
  EXPECT_EQ(v1::get_weights_size(one.layer(), 2048), 4096u);
  EXPECT_FALSE(v1::check_weights_size_fit_cnp(c, one.layer(), 2048));
  // Eight fewer filters on the single channel bring the layer back under the per-channel limit.
  EXPECT_TRUE(v1::check_weights_size_fit_cnp(c, one.layer(), 2040));
  OneLayer two(LayerType::Convolutional, conv_params({{"kernel_width", 7}, {"kernel_height", 7}}), 16, 16, 2);
  EXPECT_EQ(v1::get_weights_size(two.layer(), 1024), 4096u);
  EXPECT_TRUE(v1::check_weights_size_fit_cnp(c, two.layer(), 1024));

  // Separable layers have no per-channel limit.
  OneLayer sep(LayerType::SeparableConvolutional, conv_params({{"weights_bits", 4}}), 8, 8, 10);
  c.cnp_weight_words = 36;
  // The same half-size rule holds here: 72 words pass a limit of 36 and fail at 35.
  EXPECT_TRUE(v1::check_weights_size_fit_cnp(c, sep.layer(), 10));
  c.cnp_weight_words = 35;
  EXPECT_FALSE(v1::check_weights_size_fit_cnp(c, sep.layer(), 10));
}

TEST(V1MemoryFit, SplitParameters) {
  const auto params = LayerParams::create(LayerType::Convolutional, conv_params({{"kernel_width", 5},
                                                                                 {"kernel_height", 3},
                                                                                 {"pool_type", 1},
                                                                                 {"pooling_width", 2},
                                                                                 {"pooling_height", 2},
                                                                                 {"filters", 64}}));
  // The margins come from the kernel: 5 wide gives left and right 2, and 3 high gives top and
  // bottom 1. Pool fields and filters are copied from the parameters.
  const NpSplitParamsInterface split = v1::cnp_np_split_params(*params);
  EXPECT_EQ(std::vector<uint32_t>({split.margin_left, split.margin_right, split.margin_top, split.margin_bottom,
                                   split.pool_type, split.pool_width, split.pool_height, split.filters}),
            std::vector<uint32_t>({2, 2, 1, 1, 1, 2, 2, 64}));
  const auto seven = LayerParams::create(LayerType::Convolutional, conv_params({{"kernel_width", 7},
                                                                                {"kernel_height", 7}}));
  EXPECT_EQ(v1::cnp_np_split_params(*seven).margin_top, 3u);
  const auto missing = LayerParams::create(LayerType::Convolutional, {{"kernel_width", 3}});
  // Without kernel_height the split parameters cannot be built and the key is named in the error.
  expect_error<std::invalid_argument>([&] { v1::cnp_np_split_params(*missing); }, "Key kernel_height not found");
}

}  // namespace
}  // namespace lumeq
