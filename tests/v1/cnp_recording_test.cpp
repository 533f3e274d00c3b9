/*
 * Checks how v1 convolution and separable convolution layers are recorded into program tracks.
 * Each mapped NP gets a register image, its weights and its thresholds, in that order. Expected
 * register images come from the same module's register functions, so these tests check placement,
 * exclusion and error handling rather than register contents. Weight payloads are decoded with
 * helpers and compared value by value with the layer's tensor through its strides. The file ends
 * with tests of the two-word threshold block of one filter and of its range and type errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <typeinfo>

#include "common/expect_error.h"
#include "common/v1_program_view.h"
#include "model/layer_impl.h"
#include "v1/cnp_recording.h"
#include "v1/cnp_registers.h"
#include "v1/np_registers.h"
#include "v1_fixtures.h"
#include "v1_records.h"

namespace lumeq {
namespace {

using test::expect_error;
using v1test::Block;
using v1test::cnp;
using v1test::conv_params;
using v1test::edit_variable;
using v1test::expect_tracks;
using v1test::map_layer;
using v1test::OneLayer;

// Two NPs that differ only in the last field of their Ident; the tests map layers onto one or both
// of them.
const hw::Ident kNp1(1, 1, 0);
const hw::Ident kNp2(1, 1, 1);

// Thresholds i - 8 and act_steps 1.5 (24 sixteenths) for every filter.
void set_thresholds(Layer& layer) {
  edit_variable(layer, "threshold", [](Dense& t) {
    // Filter f gets threshold f - 8, so filters 0-7 are negative and filter 15 gets 7.
    for (uint32_t i = 0; i < t.size(); ++i) t.data<int32_t>()[i] = static_cast<int32_t>(i) - 8;
  });
  edit_variable(layer, "act_step", [](Dense& s) {
    for (uint32_t i = 0; i < s.size(); ++i) s.data<float>()[i] = 1.5f;
  });
}

// A 3x3 convolution of 32 filters over 8 x 8 x 2 at 4 bits on two NPs of
// 16 filters each, its weights a pattern of 1, 0 and -1.
struct TwoNpConv {
  OneLayer conv{LayerType::Convolutional, conv_params({{"filters", 32}, {"weights_bits", 2}}), 8, 8, 2, 4};
  testing::FakeDevice device = v1test::v1_device();
  std::vector<hw::Component> components;

  TwoNpConv() {
    const NpSpace whole(0, 0, Shape{8, 8, 2});
    // The first NP computes filters 0-15 and the second filters 16-31, both over the whole 8 x 8 x
    // 2 input.
    components = {cnp(kNp1, 0, 16, whole, whole), cnp(kNp2, 16, 16, whole, whole)};
    map_layer(conv.layer(), components, 2);
    set_thresholds(conv.layer());
    edit_variable(conv.layer(), "weights", [](Dense& w) {
      // Flat storage order cycles -1, 0, 1, so every 2-bit code including -1 appears.
      for (uint32_t i = 0; i < w.size(); ++i) w.data<int8_t>()[i] = static_cast<int8_t>(i % 3) - 1;
    });
  }

  // The NP's 16 filters as bit planes: per channel 7 rows of five 10-bit
  // planes, 16 words; weights 1 in the positive and -1 in the negative plane.
  std::function<void(const std::vector<uint32_t>&)> weights(uint32_t start) {
    // The decoded list is ordered channel, then filter, then kernel position. The tensor is
    // indexed with stride 0 for filter, 1 for channel, 2 for kernel row and 3 for kernel column,
    // with start shifting to the NP's first filter. 32 words are 16 per channel.
    return [this, start](const std::vector<uint32_t>& p) {
      ASSERT_EQ(p.size(), 32u);
      const auto got = decoded::v1::std_weights(p, 3, 16, 2, 2);
      const Dense& w = *conv.layer().variables().get("weights");
      const auto& st = w.strides();
      for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t f = 0; f < 16; ++f)
          for (uint32_t k = 0; k < 9; ++k)
            ASSERT_EQ(got[(c * 16 + f) * 9 + k],
                      w.data<int8_t>()[(start + f) * st[0] + c * st[1] + k / 3 * st[2] + k % 3 * st[3]])
                << "channel " << c << " filter " << start + f << " weight " << k;
    };
  }
};

TEST(V1CnpRecord, ConvolutionOnTwoNps) {
  TwoNpConv f;
  // No next layer, no excluded NPs and the last flag false, so weights and thresholds are recorded
  // along with registers; the recording test below sets that flag true to get registers only.
  const auto record = v1::record_program_conv_layer(f.device, f.conv.layer(), nullptr, false, false, {}, false);
  const v1::NpRegisterImages images =
      v1::conv_layer_registers(f.conv.layer(), v1::routing_of(f.conv.layer()), nullptr, nullptr, false, false, {});
  ASSERT_EQ(images.size(), 2u);
  std::vector<uint32_t> thresholds1(32), thresholds2(32);
  for (uint32_t k = 0; k < 16; ++k) {
    // Each filter takes a word pair of threshold and act step. NP1's thresholds k - 8 are negative
    // and masked to 20 bits. NP2's filters 16-31 have thresholds 8 to 23, which need no mask. The
    // act step of 1.5 is always 24.
    thresholds1[2 * k] = static_cast<uint32_t>(static_cast<int32_t>(k) - 8) & 0xFFFFF;
    thresholds2[2 * k] = k + 8;
    thresholds1[2 * k + 1] = thresholds2[2 * k + 1] = 24;
  }
  EXPECT_EQ(thresholds1[0], 0xFFFF8u);  // -8 in 20 bits
  // Per NP, registers, weights and thresholds are written in that order, all at address 0.
  expect_tracks(*record, {{
                             {kNp1, v1::target::NpRegisters, 0, images.at(kNp1)},
                             {kNp1, v1::target::Weights, 0, {}, f.weights(0)},
                             {kNp1, v1::target::Thresholds, 0, thresholds1},
                             {kNp2, v1::target::NpRegisters, 0, images.at(kNp2)},
                             {kNp2, v1::target::Weights, 0, {}, f.weights(16)},
                             {kNp2, v1::target::Thresholds, 0, thresholds2},
                         }});
  EXPECT_EQ(record->hw_version, KX400_v1);
  EXPECT_EQ(record->fnp2_filters_track, nullptr);
}

TEST(V1CnpRecord, RegistersOnlyAndExcludedNps) {
  TwoNpConv f;
  const Layer& layer = f.conv.layer();
  const v1::LayerRouting routing = v1::routing_of(layer);
  const v1::NpRegisterImages images = v1::conv_layer_registers(layer, routing, nullptr, nullptr, false, false, {});

  // With the last flag true only the two register images are recorded.
  auto registers_only = v1::record_program_conv_layer(f.device, layer, nullptr, false, false, {}, true);
  expect_tracks(*registers_only, {{{kNp1, v1::target::NpRegisters, 0, images.at(kNp1)},
                                   {kNp2, v1::target::NpRegisters, 0, images.at(kNp2)}}});

  auto without_first = v1::record_program_conv_layer(f.device, layer, nullptr, false, false, {kNp1}, false);
  ASSERT_EQ(without_first->tracks.size(), 1u);
  // One track holds NP2's three writes back to back: two words ahead of each of 50 register, 32
  // weight and 32 threshold words, 120 in all.
  EXPECT_EQ(without_first->tracks[0].words.size(), 2 + 50 + 2 + 32 + 2 + 32);

  auto none = v1::record_program_conv_layer(f.device, layer, nullptr, false, false, {kNp1, kNp2}, false);
  // Excluding every NP leaves no tracks at all.
  EXPECT_TRUE(none->tracks.empty());

  // The weights of an excluded NP are still formatted, and their errors
  // still raised: here its filters lie beyond the layer's.
  f.components[0].np_part->filters = 40;
  map_layer(f.conv.layer(), f.components, 2);
  EXPECT_THROW(v1::record_program_conv_layer(f.device, layer, nullptr, false, false, {kNp1}, false),
               std::invalid_argument);
}

TEST(V1CnpRecord, NextLayerOnTheSameNpAndInputSpikes) {
  TwoNpConv f;
  OneLayer next(LayerType::Convolutional, conv_params(), 8, 8, 32, 4);
  const NpSpace whole(0, 0, Shape{8, 8, 32});
  // The next layer is mapped only onto kNp2, with input_layer_index 3, so only that NP is
  // reconfigured.
  map_layer(next.layer(), {cnp(kNp2, 0, 8, whole, whole)}, 1).input_layer_index = 3;
  const auto record =
      v1::record_program_conv_layer(f.device, f.conv.layer(), next.shared(), true, false, {}, true);
  ASSERT_EQ(record->tracks.size(), 1u);
  const std::vector<uint32_t>& words = record->tracks[0].words;
  // Each NP's 50-word image follows a two-word prefix: NP1 at words 2-51 and NP2 at words 54-103.
  const std::vector<uint32_t> np1(words.begin() + 2, words.begin() + 52);
  const std::vector<uint32_t> np2(words.begin() + 54, words.begin() + 104);
  EXPECT_EQ(np1[32], 0u);  // not reused
  EXPECT_EQ(np2[32], 0x03000025u);  // reconfigured for the next layer, link 3, 4-bit input
  EXPECT_EQ(np1[2] & 0x80u, 0x80u);  // input spikes on every NP
  EXPECT_EQ(np2[2] & 0x80u, 0x80u);
}

TEST(V1CnpRecord, SeparablePointwiseAddress) {
  struct Case {
    uint32_t channels;
    size_t dw_words;
    uint16_t pw_address;
  };
  // pw_address matches (dw_words + 15) / 16: 30 and 32 words give 2, and 34 gives 3.
  for (const Case& c : {Case{30, 30, 2}, Case{32, 32, 2}, Case{34, 34, 3}}) {
    OneLayer sep(LayerType::SeparableConvolutional, conv_params({{"filters", 8}, {"weights_bits", 2}}), 4, 4,
                 c.channels, 4);
    set_thresholds(sep.layer());
    // 2-bit codes -1 .. 1 in both weight sets.
    for (const char* name : {"weights", "weights_pw"}) {
      edit_variable(sep.layer(), name, [](Dense& w) {
        for (uint32_t i = 0; i < w.size(); ++i) w.data<int8_t>()[i] = static_cast<int8_t>(i % 3) - 1;
      });
    }
    const NpSpace whole(0, 0, Shape{4, 4, c.channels});
    map_layer(sep.layer(), {cnp(kNp1, 0, 8, whole, whole)});
    const testing::FakeDevice device = v1test::v1_device();
    const auto record = v1::record_program_sep_conv_layer(device, sep.layer(), nullptr, false, false, {}, false);
    const auto& vars = sep.layer().variables();
    // Depthwise: two 3x3 kernels of 2-bit codes a 50-bit row.
    const auto dw = [&](const std::vector<uint32_t>& p) {
      ASSERT_EQ(p.size(), c.dw_words);
      const auto got = decoded::v1::separable_depthwise(p, 3, c.channels, 2);
      const Dense& w = *vars.get("weights");
      const auto& st = w.strides();
      for (uint32_t ch = 0; ch < c.channels; ++ch)
        for (uint32_t k = 0; k < 9; ++k)
          ASSERT_EQ(got[ch * 9 + k], w.data<int8_t>()[ch * st[1] + k / 3 * st[2] + k % 3 * st[3]]) << ch << "," << k;
    };
    // Pointwise: per channel one row of eight 2-bit codes.
    const auto pw = [&](const std::vector<uint32_t>& p) {
      // Each channel's eight 2-bit pointwise codes take one two-word row.
      ASSERT_EQ(p.size(), 2u * c.channels);
      const auto got = decoded::v1::separable_pointwise(p, 8, c.channels, 2);
      const Dense& w = *vars.get("weights_pw");
      const auto& st = w.strides();
      for (uint32_t ch = 0; ch < c.channels; ++ch)
        for (uint32_t f = 0; f < 8; ++f) ASSERT_EQ(got[ch * 8 + f], w.data<int8_t>()[f * st[0] + ch * st[1]]) << ch;
    };
    const v1::NpRegisterImages images = v1::sep_conv_layer_registers(sep.layer(), v1::routing_of(sep.layer()),
                                                                      nullptr, nullptr, false, false, {});
    // All 8 filters have negative thresholds k - 8, so each is masked to 20 bits.
    std::vector<uint32_t> thresholds(16);
    for (uint32_t k = 0; k < 8; ++k) {
      thresholds[2 * k] = static_cast<uint32_t>(static_cast<int32_t>(k) - 8) & 0xFFFFF;
      thresholds[2 * k + 1] = 24;
    }
    // Depthwise weights at address 0 and pointwise weights at pw_address go to the same NP between
    // its registers and thresholds.
    expect_tracks(*record, {{
                               {kNp1, v1::target::NpRegisters, 0, images.at(kNp1)},
                               {kNp1, v1::target::Weights, 0, {}, dw},
                               {kNp1, v1::target::Weights, c.pw_address, {}, pw},
                               {kNp1, v1::target::Thresholds, 0, thresholds},
                           }});
  }
}

TEST(V1CnpRecord, WrongLayerClass) {
  OneLayer sep(LayerType::SeparableConvolutional, conv_params(), 4, 4, 2, 4);
  OneLayer conv(LayerType::Convolutional, conv_params(), 4, 4, 2, 4);
  const NpSpace whole(0, 0, Shape{4, 4, 2});
  map_layer(sep.layer(), {cnp(kNp1, 0, 8, whole, whole)});
  map_layer(conv.layer(), {cnp(kNp1, 0, 8, whole, whole)});
  const testing::FakeDevice device = v1test::v1_device();
  // Each recorder casts to its own layer class, so the other class throws bad_cast. A layer never
  // passed to map_layer fails with a runtime error naming the layer.
  EXPECT_THROW(v1::record_program_conv_layer(device, sep.layer(), nullptr, false, false, {}, false), std::bad_cast);
  EXPECT_THROW(v1::record_program_sep_conv_layer(device, conv.layer(), nullptr, false, false, {}, false),
               std::bad_cast);
  OneLayer unmapped(LayerType::Convolutional, conv_params(), 4, 4, 2, 4);
  expect_error<std::runtime_error>(
      [&] { v1::record_program_conv_layer(device, unmapped.layer(), nullptr, false, false, {}, false); },
      "Layer 'layer' has no hardware mapping.");
}

// One filter's threshold and activation step.
std::vector<uint32_t> threshold_block(int32_t threshold, float act_step, bool activation) {
  // One-element tensors go through the same act-step-to-sixteenths conversion the recorder uses,
  // then filter 0 alone is formatted.
  auto t = Dense::create(TensorType::int32, Shape{1}, Dense::Layout::RowMajor);
  auto s = Dense::create(TensorType::float32, Shape{1}, Dense::Layout::RowMajor);
  t->data<int32_t>()[0] = threshold;
  s->data<float>()[0] = act_step;
  return v1::format_cnp_threshold(*t, *get_threshold_t16_from_act_steps(*s), activation, 0, 1);
}

TEST(V1CnpThreshold, Words) {
  struct Case {
    int32_t threshold;
    float act_step;
    bool activation;
    uint32_t word0;
    uint32_t word1;
  };
  // Word 1 is the act step in sixteenths: 1.0 gives 16, 0.5 gives 8, 4095.9375 gives 65535 and
  // 65535.9375 gives 0xFFFFF. Word 0 holds the threshold in 20-bit two's complement.
  const Case cases[] = {
      {5, 1.0f, true, 5, 16},
      {-1, 0.5f, true, 0xFFFFF, 8},
      {-524288, 0.0f, true, 0x80000, 0},  // as the word of a layer without activation
      {524287, 4095.9375f, true, 0x7FFFF, 0xFFFF},
      {3, 65535.9375f, true, 3, 0xFFFFF},
      {12345678, 2.0f, false, 0x80000, 32},  // without activation the threshold is not read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threshold_block(c.threshold, c.act_step, c.activation), (std::vector<uint32_t>{c.word0, c.word1}))
        << c.threshold;
  }
}

TEST(V1CnpThreshold, Failures) {
  // 20 signed bits allow -524288 to 524287, so one step past either end is refused.
  expect_error<std::runtime_error>([] { threshold_block(-524289, 1.0f, true); },
                                   "-524289 cannot fit in a 20 bits signed integer.");
  expect_error<std::runtime_error>([] { threshold_block(524288, 1.0f, true); },
                                   "524288 cannot fit in a 20 bits signed integer.");
  for (bool activation : {true, false}) {
    // The act step is checked whether or not the layer has activation.
    expect_error<v1::CnpError>([&] { threshold_block(0, 65536.0f, activation); },
                               "Backend hardware(CNP): act_step should be between 0 and 65535. Receives act_step "
                               "65536.");
  }
  expect_error<v1::CnpError>([] { threshold_block(0, -1.0f, true); },
                             "Backend hardware(CNP): act_step should be between 0 and 65535. Receives act_step -1.");
  auto t = Dense::create(TensorType::int32, Shape{2}, Dense::Layout::RowMajor);
  auto f = Dense::create(TensorType::float32, Shape{2}, Dense::Layout::RowMajor);
  // The second tensor is read as integers, so a float32 one is refused by type.
  expect_error<std::runtime_error>([&] { v1::format_cnp_threshold(*t, *f, true, 0, 2); },
                                   "Wrong requested type i for a tensor of type float32.");
  // Filters 1 and 2 of a two-element tensor run past its end.
  EXPECT_THROW(v1::format_cnp_threshold(*t, *t, true, 1, 2), std::invalid_argument);
}

}  // namespace
}  // namespace lumeq
