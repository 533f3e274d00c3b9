/*
 * Tests v1 HRC register formatting, activation-step packing and program recording for
 * InputConvolutional layers. format_hrc_registers turns the layer parameters and the calculated
 * convolution parameters into eight configuration words. format_hrc_act_step interleaves each
 * threshold with its step. record_program_hrc_layer yields one track that writes the registers,
 * selects and loads each weight SRAM and then the threshold/step SRAM, and ends with a start
 * sequence. get_hrc_sram_size totals weight and activation words; the large case expects that
 * total rounded up to a multiple of 16.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "common/hrc_weights.h"
#include "layers/has_geometry.h"
#include "v1/hrc_recording.h"
#include "v1/np_registers.h"
#include "v1_fixtures.h"
#include "v1_records.h"

namespace lumeq {
namespace {

using test::expect_error;
using v1test::Block;
using v1test::edit_variable;
using v1test::input_conv_params;
using v1test::OneLayer;
using v1test::Params;

// The calculated parameters come from the layer through HasConvParams, so they follow its input
// size, kernel, strides and padding mode.
std::vector<uint32_t> hrc_registers(const Params& changes) {
  OneLayer layer(LayerType::InputConvolutional, input_conv_params(changes));
  const auto& conv = dynamic_cast<const HasConvParams&>(layer.layer()).conv_calculated_params();
  return v1::format_hrc_registers(*layer.layer().params(), conv);
}

TEST(V1HrcRegisters, ConfigurationWords) {
  struct Case {
    Params changes;
    uint32_t word0;
    uint32_t word3;
  };
  // Each case changes one setting from the defaults (5x5 same padding, 3 channels, 4-bit
  // activations) and checks only words 0 and 3.
  const Case cases[] = {
      {{}, 0x211, 0x2222},  // 5x5 same, 3 channels, 4-bit activations
      {{{"kernel_width", 3}, {"kernel_height", 3}}, 0x201, 0x1111},
      {{{"kernel_width", 7}, {"kernel_height", 7}}, 0x221, 0x3333},
      {{{"padding", 0}}, 0x302211, 0},  // valid: bits 13, 20 and 21
      {{{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}, {"pooling_stride_x", 2},
        {"pooling_stride_y", 2}},
       0x30211, 0x2222},
      {{{"pool_type", 1}, {"pooling_width", 1}, {"pooling_height", 2}, {"pooling_stride_x", 1},
        {"pooling_stride_y", 2}},
       0x10211, 0x2222},
      {{{"act_bits", 1}}, 0x011, 0x2222},
      {{{"act_bits", 2}}, 0x111, 0x2222},
      {{{"input_channels", 1}}, 0x1211, 0x2222},
  };
  for (const Case& c : cases) {
    const std::vector<uint32_t> regs = hrc_registers(c.changes);
    ASSERT_EQ(regs.size(), 8u);
    EXPECT_EQ(regs[0], c.word0) << ::testing::PrintToString(c.changes);
    EXPECT_EQ(regs[3], c.word3) << ::testing::PrintToString(c.changes);
  }
  // Here word 1 holds the strides as 0x23, and the padding value 0x80 appears in three bytes of
  // word 2.
  const std::vector<uint32_t> regs = hrc_registers({{"stride_x", 2}, {"stride_y", 3}, {"padding_value", 0x80}});
  // Strides y 3 and x 2 leave 1 before and 2 after on each axis.
  EXPECT_EQ(regs, (std::vector<uint32_t>{0x211, 0x23, 0x808080, 0x2121, 0x000F0000, 0, 0, 0}));
}

TEST(V1HrcRegisters, SameUpperPaddingAfterAtStride3) {
  // SameUpper 3x3 at stride 3 pads 1 before, and after 1 on an odd size and
  // 0 on an even one, unless the last window reaches further: on 9 it
  // covers 5-7, on 6 it covers 2-4, on 10 it covers 8-10, which takes 1.
  struct Case {
    int width;
    int height;
    uint32_t word3;
  };
  const Case cases[] = {
      {9, 9, 0x1111},
      {9, 6, 0x0111},
      {6, 9, 0x1101},
      {10, 10, 0x1111},
  };
  // Only word 3 varies with the input size; the other seven words are the same in all four cases.
  for (const Case& c : cases) {
    const std::vector<uint32_t> regs =
        hrc_registers({{"input_width", c.width}, {"input_height", c.height}, {"kernel_width", 3},
                       {"kernel_height", 3}, {"stride_x", 3}, {"stride_y", 3}, {"padding", 2}});
    EXPECT_EQ(regs, (std::vector<uint32_t>{0x201, 0x33, 0, c.word3, 0x000F0000, 0, 0, 0}))
        << c.width << "x" << c.height;
  }
}

TEST(V1HrcRegisters, FieldOverflows) {
  struct Case {
    Params params;
    std::string message;
  };
  // Builds the expected overflow text for a value and a field width.
  const auto overflow = [](const std::string& value, int width) {
    return "Attempted to write value " + value + " into a " + std::to_string(width) +
           "-bit field, which will cause an overflow.";
  };
  // The value written is not always the parameter itself. act_bits 8 writes 4 into a 2-bit field,
  // and filters 513 writes 512 into 9 bits. Filters 0 writes 4294967295, which is 0 - 1 wrapped in
  // 32 bits, so the field takes filters minus one as an unsigned value.
  const Case cases[] = {
      {{{"stride_x", 8}}, overflow("8", 3)},
      {{{"stride_y", 9}}, overflow("9", 3)},
      {{{"act_bits", 8}}, overflow("4", 2)},
      {{{"padding_value", 256}}, overflow("256", 8)},
      {{{"filters", 513}}, overflow("512", 9)},
      {{{"filters", 0}}, overflow("4294967295", 9)},
  };
  for (const Case& c : cases) {
    const auto params = LayerParams::create(LayerType::InputConvolutional, input_conv_params(c.params));
    // Default ConvolutionalCalculatedParams are enough here because the overflow comes from the
    // layer parameters. Below, a pad_bottom of 8 alone overflows its 3-bit field.
    expect_error<std::runtime_error>([&] { v1::format_hrc_registers(*params, ConvolutionalCalculatedParams{}); },
                                     c.message);
  }
  ConvolutionalCalculatedParams wide_padding;
  wide_padding.pad_bottom = 8;
  const auto params = LayerParams::create(LayerType::InputConvolutional, input_conv_params());
  expect_error<std::runtime_error>([&] { v1::format_hrc_registers(*params, wide_padding); }, overflow("8", 3));
}

// A one-dimensional row-major int32 tensor holding the values in order.
std::shared_ptr<Dense> int32s(std::vector<int32_t> values) {
  auto t = Dense::create(TensorType::int32, Shape{static_cast<uint32_t>(values.size())}, Dense::Layout::RowMajor);
  std::copy(values.begin(), values.end(), t->data<int32_t>());
  return t;
}

TEST(V1HrcActStep, ThresholdsAndSteps) {
  // Each threshold is kept to its low 24 bits in two's complement and followed by its step,
  // written whole. -1 becomes 0x00FFFFFF, -8388608 becomes 0x00800000, and a step of -2 becomes
  // 0xFFFFFFFE.
  EXPECT_EQ(v1::format_hrc_act_step(*int32s({-1, 8388607, -8388608}), *int32s({16, -2, 0x7FFFFFFF})),
            (std::vector<uint32_t>{0x00FFFFFF, 16, 0x007FFFFF, 0xFFFFFFFE, 0x00800000, 0x7FFFFFFF}));
  expect_error<std::runtime_error>([] { v1::format_hrc_act_step(*int32s({8388608}), *int32s({0})); },
                                   "8388608 cannot fit in a 24 bits signed integer.");
  // Two thresholds against a single step throw std::invalid_argument.
  EXPECT_THROW(v1::format_hrc_act_step(*int32s({1, 2}), *int32s({0})), std::invalid_argument);
}

// Thresholds 1, 2, ... and act_steps 1.5 (24 sixteenths).
void set_activations(Layer& layer) {
  edit_variable(layer, "threshold", [](Dense& t) {
    for (uint32_t i = 0; i < t.size(); ++i) t.data<int32_t>()[i] = static_cast<int32_t>(i) + 1;
  });
  edit_variable(layer, "act_step", [](Dense& s) {
    for (uint32_t i = 0; i < s.size(); ++i) s.data<float>()[i] = 1.5f;
  });
}

TEST(V1HrcRecord, SingleChannelLayer) {
  OneLayer layer(LayerType::InputConvolutional,
                 input_conv_params({{"input_channels", 1}, {"filters", 2}, {"kernel_width", 3}, {"kernel_height", 3}}));
  set_activations(layer.layer());
  // Setting the first weight to 5 gives the red SRAM check one known low byte.
  edit_variable(layer.layer(), "weights", [](Dense& w) { w.data<int8_t>()[0] = 5; });
  const testing::FakeDevice device = v1test::v1_device();
  const auto record = v1::record_program_hrc_layer(device, layer.layer());
  // One channel, kernel 3: one line of three words a filter in the red SRAM.
  const auto red = [&](const std::vector<uint32_t>& p) {
    testing::expect_hrc_weights3(p, *layer.layer().variables().get("weights"), 0, 2);
    EXPECT_EQ(p[0] & 0xFF, 5u);
  };
  const hw::Ident hrc = hw::HRC_IDENT;
  const dma::Target regs = v1::target::HrcRegisters;
  const dma::Target sram = v1::target::HrcSram;
  // Each SRAM is selected through a register write at offset 32 before its data goes to offset 40.
  // Weights come first, then thresholds and steps in pairs, here (1, 24) and (2, 24), then the
  // start writes at offsets 8 and 0.
  v1test::expect_tracks(*record, {{
                                     {hrc, regs, 8, {0x1201, 0x11, 0, 0x1111, 0x00010000, 0, 0, 0}},
                                     {hrc, regs, 32, {0x1}},  // red SRAM
                                     {hrc, sram, 40, {}, red},
                                     {hrc, regs, 32, {0x80000000}},  // threshold/step SRAM
                                     {hrc, sram, 40, {1, 24, 2, 24}},
                                     {hrc, regs, 8, {0x1200}},  // start: word 0 without its bit 0
                                     {hrc, regs, 0, {1}},
                                     {hrc, regs, 0, {0}},
                                 }});
  // Two filters of three weight words, plus two words of threshold and step for each filter: 6 + 4
  // = 10, with no rounding at this size.
  EXPECT_EQ(v1::get_hrc_sram_size(layer.layer()), 6u + 4);
}

TEST(V1HrcRecord, ThreeColoursAndTheXlSize) {
  OneLayer layer(LayerType::InputConvolutional, input_conv_params({{"filters", 4}}));
  const testing::FakeDevice device = v1test::v1_device();
  const auto record = v1::record_program_hrc_layer(device, layer.layer());
  ASSERT_EQ(record->tracks.size(), 1u);
  // Three channels, kernel 5: three lines a filter in each colour, 36 words.
  size_t words = 0;
  // Each write counts 2 words beyond its payload. Per colour there is a one-word select and 36
  // weight words. Then come the 8 configuration words, a select with the 8 threshold/step words of
  // 4 filters, and three one-word start writes.
  for (int colour = 0; colour < 3; ++colour) words += 2 + 1 + 2 + 36;  // select block, image block
  words += 2 + 8 + (2 + 1 + 2 + 8) + 3 * (2 + 1);
  EXPECT_EQ(record->tracks[0].words.size(), words);

  // Many 7x7 filters on one channel: the images need the XL header.
  OneLayer big(LayerType::InputConvolutional, input_conv_params({{"input_channels", 1}, {"filters", 2000},
                                                                  {"kernel_width", 7}, {"kernel_height", 7}}));
  // Six lines a filter dealt over the three colours: 36000 words, and the
  // two-word activation steps of 2000 filters.
  const uint32_t total = 3 * 12000 + 2 * 2000;
  ASSERT_GT(total, 16382u);
  // 40000 words exceed 16382, and the expected size is the total rounded up to a multiple of 16,
  // which 40000 already is.
  EXPECT_EQ(v1::get_hrc_sram_size(big.layer()), (total + 15) / 16 * 16);
}

TEST(V1HrcRecord, OnlyInputConvolutions) {
  OneLayer conv(LayerType::Convolutional, v1test::conv_params(), 8, 8, 3, 4);
  const testing::FakeDevice device = v1test::v1_device();
  // A plain Convolutional layer is refused with std::bad_cast rather than recorded.
  EXPECT_THROW(v1::record_program_hrc_layer(device, conv.layer()), std::bad_cast);
}

}  // namespace
}  // namespace lumeq
