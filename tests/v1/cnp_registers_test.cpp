#include <gtest/gtest.h>

#include <map>
#include <typeinfo>

#include "common/expect_error.h"
#include "v1/cnp_registers.h"
#include "v1/np_registers.h"
#include "v1_fixtures.h"

namespace lumeq {
namespace {

using test::expect_error;
using v1test::at;
using v1test::cnp;
using v1test::conv_params;
using v1test::OneLayer;
using v1test::Params;

// The words of an image that differ from the default image.
std::map<size_t, uint32_t> changed(const std::vector<uint32_t>& regs) {
  const std::vector<uint32_t> defaults = v1::default_np_regs();
  std::map<size_t, uint32_t> words;
  for (size_t w = 0; w < regs.size(); ++w) {
    if (regs[w] != defaults[w]) {
      words[w] = regs[w];
    }
  }
  return words;
}

// One NP computing every filter over the whole input.
v1::LayerRouting one_np(const Layer& layer, uint32_t filters) {
  const Shape input = layer.input_dimensions().front();
  const NpSpace whole(0, 0, input);
  v1::LayerRouting routing;
  routing.components = {cnp(hw::Ident(1, 1, 0), 0, filters, whole, whole)};
  routing.sources = {{at(hw::Type::HRC, hw::HRC_IDENT)}};
  routing.destinations = {{at(hw::Type::CNP1, hw::Ident(2, 1, 0))}};
  return routing;
}

TEST(V1CnpRegisters, ImagesOfAConvolutionOnTwoNps) {
  OneLayer conv(LayerType::Convolutional, conv_params({{"filters", 16}}), 8, 8, 3, 4);
  const NpSpace whole(0, 0, Shape{8, 8, 3});
  v1::LayerRouting routing;
  routing.components = {cnp(hw::Ident(1, 1, 0), 0, 8, whole, whole), cnp(hw::Ident(1, 1, 1), 8, 8, whole, whole)};
  routing.layer_index = 5;
  routing.routing = 0xFF;
  routing.sources = {{at(hw::Type::HRC, hw::HRC_IDENT)}};
  routing.destinations = {{at(hw::Type::CNP1, hw::Ident(3, 1, 0))}, {at(hw::Type::CNP1, hw::Ident(4, 2, 1))}};

  const v1::NpRegisterImages images =
      v1::conv_layer_registers(conv.layer(), routing, nullptr, nullptr, false, false, {});
  ASSERT_EQ(images.size(), 2u);
  std::map<size_t, uint32_t> expected = {
      {1, 0x00400060},   // CNP mode, single buffer
      {3, 0x0502A002},   // layer 5, 2 NPs, activation, 4-bit activations and inputs
      {4, 0x80000018},   // 8 rows of 3 words
      {8, 0x00080008},   // partition 8 x 8
      {10, 0x00080008},  // window 8 x 8
      {11, 0x00004008},  // 16 weight words a channel, rows of 8 pixels
      {20, 0x30000000},  // 3x3 kernel, stride 1
      {21, 0x00080000},  // 8 filters of 1-bit weights
      {25, 0x00080008},  // 8 x 8 outputs
      {26, 0x00080000},  // filters 0-7
      {27, 0x00000011},  // no pooling: window and stride 1
      {28, 0x00040003},  // containers of 4 bytes, 3 words a row
      {29, 0x00010000},  // one group of 8 filters
      {44, 0x06080000},
      {45, 0xFF000403},
      {46, 0x00000101},  // the HRC stands for column 1
      {47, 0x00000401},
  };
  EXPECT_EQ(changed(images.at(hw::Ident(1, 1, 0))), expected);
  expected[26] = 0x00080008;  // filters 8-15
  EXPECT_EQ(changed(images.at(hw::Ident(1, 1, 1))), expected);

  // An NP listed in `nps` gets no image.
  EXPECT_EQ(v1::conv_layer_registers(conv.layer(), routing, nullptr, nullptr, false, false, {hw::Ident(1, 1, 0)})
                .count(hw::Ident(1, 1, 0)),
            0u);
}

// A row of one channel takes whole bytes; the row of all channels is
// brought up to a whole word, so widths whose bytes do not fill the last
// word still count it.
TEST(V1CnpRegisters, InputRowsRoundUpToWholeWords) {
  struct Case {
    uint32_t width, channels;
    int bits;
    uint32_t word4, word28;
  };
  const Case cases[] = {
      {5, 3, 4, 0x8000000F, 0x00030003},  // 3-byte containers, 9 bytes a row: 3 words, 5 rows
      {5, 5, 2, 0x8000000F, 0x00020003},  // 2-byte containers, 10 bytes a row
      {5, 3, 1, 0x80000005, 0x00010001},  // 1-byte containers, 3 bytes a row
      {8, 3, 4, 0x8000000F, 0x00040003},  // 4-byte containers fill whole words
  };
  for (const Case& c : cases) {
    OneLayer conv(LayerType::Convolutional, conv_params(), c.width, 5, c.channels, c.bits);
    const auto images =
        v1::conv_layer_registers(conv.layer(), one_np(conv.layer(), 8), nullptr, nullptr, false, false, {});
    const std::vector<uint32_t>& regs = images.at(hw::Ident(1, 1, 0));
    EXPECT_EQ(regs[4], c.word4) << c.width << "x" << c.channels << " at " << c.bits << " bits";
    EXPECT_EQ(regs[28], c.word28) << c.width << "x" << c.channels << " at " << c.bits << " bits";
  }
}

TEST(V1CnpRegisters, FilterCountWordsByKernelAndWeightBits) {
  struct Case {
    int kernel, stride, bits;
    uint32_t word20, word21, word3_weight_mode;
  };
  const Case cases[] = {
      {1, 1, 1, 0x10180000, 0, 0},
      {3, 1, 1, 0x30000000, 24u << 16, 0},
      {3, 2, 2, 0x30000100, 24, 0},
      {3, 1, 4, 0x30000000, 24, 2},
  };
  for (const Case& c : cases) {
    OneLayer conv(LayerType::Convolutional,
                  conv_params({{"filters", 24}, {"kernel_width", c.kernel}, {"kernel_height", c.kernel},
                               {"stride_x", c.stride}, {"stride_y", c.stride}, {"weights_bits", c.bits}}),
                  8, 8, 2, 4);
    const auto images = v1::conv_layer_registers(conv.layer(), one_np(conv.layer(), 24), nullptr, nullptr, false,
                                                 false, {});
    const std::vector<uint32_t>& regs = images.at(hw::Ident(1, 1, 0));
    EXPECT_EQ(regs[20], c.word20) << c.kernel << " " << c.bits;
    EXPECT_EQ(regs[21], c.word21) << c.kernel << " " << c.bits;
    EXPECT_EQ(regs[22], 0u);
    EXPECT_EQ(regs[3] >> 2 & 3, c.word3_weight_mode);
  }
}

TEST(V1CnpRegisters, SeparableConvolution) {
  OneLayer sep(LayerType::SeparableConvolutional, conv_params({{"filters", 16}, {"weights_bits", 4}}), 8, 8, 10, 4);
  const auto images =
      v1::sep_conv_layer_registers(sep.layer(), one_np(sep.layer(), 16), nullptr, nullptr, false, false, {});
  const std::vector<uint32_t>& regs = images.at(hw::Ident(1, 1, 0));
  EXPECT_EQ(regs[3] & 0x3FF, 0x226u);  // separable, 4-bit depthwise and pointwise weights, 4-bit inputs
  EXPECT_EQ(regs[11] >> 12, 0u);
  EXPECT_EQ(regs[20], 0x30000002u);  // 2 pointwise rows a channel
  EXPECT_EQ(regs[21], 0u);
  EXPECT_EQ(regs[22], 16u << 16);  // 32 depthwise words

  expect_error<std::bad_cast>(
      [&] { v1::conv_layer_registers(sep.layer(), one_np(sep.layer(), 16), nullptr, nullptr, false, false, {}); },
      std::bad_cast().what());
}

TEST(V1CnpRegisters, Pooling) {
  struct Case {
    Params pooling;
    uint32_t word25, word27;
  };
  const Case cases[] = {
      {{}, 0x00080008, 0x011},
      {{{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}, {"pooling_stride_x", 2},
        {"pooling_stride_y", 2}},
       0x00040004, 0x022},
      // a global average: window 1 and the global flag; the NP's outputs
      // are those of the convolution
      {{{"pool_type", 2}}, 0x00080008, 0x111},
  };
  for (const Case& c : cases) {
    OneLayer conv(LayerType::Convolutional, conv_params(c.pooling), 8, 8, 3, 4);
    const auto images =
        v1::conv_layer_registers(conv.layer(), one_np(conv.layer(), 8), nullptr, nullptr, false, false, {});
    const std::vector<uint32_t>& regs = images.at(hw::Ident(1, 1, 0));
    EXPECT_EQ(regs[25], c.word25);
    EXPECT_EQ(regs[27], c.word27);
  }
}

TEST(V1CnpRegisters, PoolingPaddingBitsFollowThePartition) {
  PaddingParams padding;
  padding.top = padding.bottom = padding.left = padding.right = 1;
  const Shape input{8, 8, 3};
  struct Case {
    NpSpace partition;
    PaddingParams padding;
    uint32_t word27;
  };
  const Case cases[] = {
      {NpSpace(0, 0, input), padding, 0xF032},
      {NpSpace(0, 0, Shape{4, 4, 3}), padding, 0xA032},  // left and top
      {NpSpace(4, 4, Shape{4, 4, 3}), padding, 0x5032},  // right and bottom
      {NpSpace(2, 2, Shape{4, 4, 3}), padding, 0x0032},
      {NpSpace(0, 0, input), PaddingParams{}, 0x0032},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> regs = v1::default_np_regs();
    v1::format_cnp_common_pooling_registers(&regs, input, c.partition, 2, 3, false, c.padding);
    EXPECT_EQ(regs[27], c.word27);
  }
}

TEST(V1CnpRegisters, NextLayerReconfigurationAndInputSpikes) {
  OneLayer conv(LayerType::Convolutional, conv_params(), 8, 8, 3, 4);
  OneLayer next(LayerType::Convolutional, conv_params(), 8, 8, 8, 4);
  v1::LayerRouting routing = one_np(conv.layer(), 8);
  routing.components.push_back(cnp(hw::Ident(1, 1, 1), 0, 8, NpSpace(0, 0, Shape{8, 8, 3}),
                                   NpSpace(0, 0, Shape{8, 8, 3})));
  v1::LayerRouting next_routing = one_np(next.layer(), 8);
  next_routing.link = 0x12;

  const auto images =
      v1::conv_layer_registers(conv.layer(), routing, &next.layer(), &next_routing, true, true, {});
  const std::vector<uint32_t>& reused = images.at(hw::Ident(1, 1, 0));
  EXPECT_EQ(reused[32], 0x12000025u);
  EXPECT_EQ(reused[34], 0x00080008u);
  EXPECT_EQ(reused[4], 0x80000040u);  // the next layer's 8 rows of 8 words
  EXPECT_EQ(reused[2], 0x80u);
  EXPECT_EQ(reused[44] & 4, 4u);  // mesh flag
  const std::vector<uint32_t>& other = images.at(hw::Ident(1, 1, 1));
  EXPECT_EQ(other[32], 0u);
  EXPECT_EQ(other[4], 0x80000018u);
  EXPECT_EQ(other[2], 0x80u);
}

TEST(V1CnpRegisters, FieldOverflows) {
  const Shape input{32, 32, 3};
  const PaddingParams none;
  auto config = [&](const NpSpace& P, const NpSpace& Q, uint32_t filters, uint32_t components) {
    return [=] {
      std::vector<uint32_t> regs = v1::default_np_regs();
      v1::format_cnp_common_config_registers(&regs, input, 0, 4, 3, 1, none, true, 4, P, Q, 1, 1, none, filters, 0,
                                             components, true);
    };
  };
  const NpSpace P(0, 10, Shape{8, 8, 3});
  expect_error<std::runtime_error>(config(P, NpSpace(0, 1, Shape{8, 17, 3}), 8, 1),
                                   "-9 cannot fit in a 4 bits signed integer.");
  expect_error<std::runtime_error>(config(P, P, 2048, 1),
                                   "Attempted to write value 2048 into a 11-bit field, which will cause an overflow.");
  expect_error<std::runtime_error>(config(P, P, 8, 256),
                                   "Attempted to write value 256 into a 8-bit field, which will cause an overflow.");
  EXPECT_NO_THROW(config(P, NpSpace(0, 2, Shape{8, 16, 3}), 8, 255)());
}

}  // namespace
}  // namespace lumeq
