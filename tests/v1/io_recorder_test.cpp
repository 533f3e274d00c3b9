/*
 * Tests v1::IoRecorderImpl on a fake v1 device. It picks the I/O encoding a layer reads and writes
 * (Dense, or one of the event kinds), records the SCC register block and builds the EPG register
 * list. Small graphs come from Chain. The input_type and output_type helpers build a new device
 * and recorder for each query, so a result depends only on the hardware version and the layer.
 * Most cases compare the two versions: for the same layer, kProduct0 often gives an event type
 * where kProductA1 gives Dense.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "schemas/program_generated.h"
#include "v1/io_recorder_impl.h"
#include "v1/np_registers.h"
#include "v1_fixtures.h"
#include "v1_records.h"

namespace lumeq {
namespace {

using test::expect_error;
using v1test::conv_params;
using v1test::Params;

// FullyConnected parameters with 1-bit weights and activations and a chosen unit count, shared by
// every dense layer in these tests.
Params dense_params(int units) {
  return {{"units", units}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}};
}

// Input w x h x c, then the named layers in a chain.
struct Chain {
  testing::Graph g;
  // The input is always named "in", so later layers can list it as an inbound; the Outputs test
  // does this so its layers read the input directly.
  Chain(uint32_t w, uint32_t h, uint32_t c) { g.add(LayerType::InputData, testing::input_params(w, h, c, 4), "in"); }
  Layer& add(LayerType type, const Params& params, const std::string& name,
             const std::vector<std::string>& inbounds = {}) {
    return *g.add(type, params, name, inbounds);
  }
};

const HwVersion kProduct0 = Quill_v2;   // product id 0x00
const HwVersion kProductA1 = KX400_v1;  // product id 0xA1

// Neither helper keeps state: each call builds its own device of the given version and its own
// recorder.
fb::IoType input_type(const HwVersion& version, const Layer& layer) {
  const testing::FakeDevice device = v1test::v1_device(version);
  return v1::IoRecorderImpl(device).get_input_type(layer);
}

fb::IoType output_type(const HwVersion& version, const Layer& layer, fb::IoType input) {
  const testing::FakeDevice device = v1test::v1_device(version);
  return v1::IoRecorderImpl(device).get_output_type(layer, input);
}

TEST(V1IoTypes, Inputs) {
  Chain chain(8, 8, 3);
  Layer& conv = chain.add(LayerType::Convolutional, conv_params(), "conv");
  Layer& fed_by_cnp = chain.add(LayerType::FullyConnected, dense_params(4), "fc");
  Chain flat(1, 1, 100);
  Layer& fed_by_input = flat.add(LayerType::FullyConnected, dense_params(4), "fc");
  Chain image(8, 8, 1);
  Layer& spatial = image.add(LayerType::FullyConnected, dense_params(4), "fc");
  v1test::OneLayer input_conv(LayerType::InputConvolutional, v1test::input_conv_params());

  // The same convolution reads Dense on kProductA1 but CNP events on kProduct0.
  EXPECT_EQ(input_type(kProductA1, conv), fb::IoType_Dense);
  EXPECT_EQ(input_type(kProduct0, conv), fb::IoType_CnpEvents);
  EXPECT_EQ(input_type(kProduct0, fed_by_cnp), fb::IoType_CnpEvents);
  // Of the three FullyConnected layers on kProduct0, only the one fed by a 1 x 1 input reads FNP
  // events. The ones after a convolution or after an 8 x 8 input read CNP events. expect_fnp_input
  // agrees: it is true only for fed_by_input.
  EXPECT_EQ(input_type(kProduct0, fed_by_input), fb::IoType_FnpEvents);
  EXPECT_EQ(input_type(kProduct0, spatial), fb::IoType_CnpEvents);  // not 1 x 1
  EXPECT_EQ(input_type(kProduct0, input_conv.layer()), fb::IoType_Dense);
  EXPECT_TRUE(v1::expect_fnp_input(fed_by_input));
  EXPECT_FALSE(v1::expect_fnp_input(fed_by_cnp));
  EXPECT_FALSE(v1::expect_fnp_input(conv));

  // 0x40000 channels on a 1 x 1 input is past the dense channel limit, so even kProductA1 falls
  // back to CNP events.
  Chain wide(1, 1, 0x40000);
  Layer& too_wide = wide.add(LayerType::Convolutional, conv_params(), "conv");
  EXPECT_EQ(input_type(kProductA1, too_wide), fb::IoType_CnpEvents);  // beyond dense channels
  Layer& input_data = *chain.g["in"];
  EXPECT_EQ(input_type(kProductA1, input_data), fb::IoType_Dense);
  // InputData has an input type on kProductA1 (Dense) but is refused on kProduct0.
  expect_error<std::runtime_error>([&] { input_type(kProduct0, input_data); }, "Unsupported layer type.");
}

TEST(V1IoTypes, Outputs) {
  Chain chain(8, 8, 3);
  Layer& conv = chain.add(LayerType::Convolutional, conv_params(), "conv");
  Layer& linear = chain.add(LayerType::Convolutional, conv_params({{"activation", 0}}), "linear", {"in"});
  Layer& widest = chain.add(LayerType::Convolutional, conv_params({{"filters", 2047}}), "c2047", {"in"});
  Layer& too_wide = chain.add(LayerType::Convolutional, conv_params({{"filters", 2048}}), "c2048", {"in"});
  Layer& fc = chain.add(LayerType::FullyConnected, dense_params(4), "fc", {"in"});
  v1test::OneLayer input_conv(LayerType::InputConvolutional, v1test::input_conv_params());

  struct Case {
    HwVersion version;
    Layer* layer;
    fb::IoType input, output;
  };
  // Each row is version, layer, input type passed in and expected output. On kProductA1 an
  // activated layer with at most 2047 filters keeps its input's type. No activation or 2048
  // filters turns Dense into CNP events. kProduct0 always gives events, and InputConvolutional
  // gives HRC events on both versions.
  const Case cases[] = {
      {kProductA1, &conv, fb::IoType_Dense, fb::IoType_Dense},
      {kProductA1, &conv, fb::IoType_CnpEvents, fb::IoType_CnpEvents},
      {kProduct0, &conv, fb::IoType_Dense, fb::IoType_CnpEvents},
      {kProductA1, &linear, fb::IoType_Dense, fb::IoType_CnpEvents},  // no activation
      {kProductA1, &widest, fb::IoType_Dense, fb::IoType_Dense},
      {kProductA1, &too_wide, fb::IoType_Dense, fb::IoType_CnpEvents},
      {kProductA1, &fc, fb::IoType_Dense, fb::IoType_Dense},
      {kProductA1, &fc, fb::IoType_FnpEvents, fb::IoType_FnpEvents},
      {kProduct0, &fc, fb::IoType_Dense, fb::IoType_FnpEvents},
      {kProductA1, &input_conv.layer(), fb::IoType_Dense, fb::IoType_HrcEvents},
      {kProduct0, &input_conv.layer(), fb::IoType_CnpEvents, fb::IoType_HrcEvents},
  };
  for (const Case& c : cases) {
    // The layer name and input type are streamed so a failing row can be told apart among the
    // shared layers.
    EXPECT_EQ(output_type(c.version, *c.layer, c.input), c.output) << c.layer->get_name() << " " << int{c.input};
  }
  // InputData has no output type on kProductA1 either.
  expect_error<std::runtime_error>([&] { output_type(kProductA1, *chain.g["in"], fb::IoType_Dense); },
                                   "Unsupported layer type.");
}

// record_scc takes, for input and output, whether it is on the HRC and whether it is dense. The
// fifth argument is true in every call, and the table cases all use a 32 x 32 x 3 input.
TEST(V1Scc, Words) {
  const testing::FakeDevice device = v1test::v1_device();
  const v1::IoRecorderImpl recorder(device);
  const hw::Ident hrc = hw::HRC_IDENT;
  const dma::Target regs = v1::target::HrcRegisters;
  struct Case {
    bool input_on_hrc, input_dense, output_on_hrc, output_dense;
    Shape output;
    std::vector<v1test::Block> blocks;
  };
  // Each block is an expected write to the HRC register target as (ident, target, offset, words).
  // Dense output from a dense HRC input adds writes at offsets 64 and 68. The word at 68 depends
  // on the output shape and is 0 for a 1 x 1 x 10 output.
  const Case cases[] = {
      {true, true, false, true, Shape{1, 1, 10}, {{hrc, regs, 4, {0x18}}, {hrc, regs, 64, {3}}, {hrc, regs, 68, {0}}}},
      {true, true, false, true, Shape{4, 4, 10},
       {{hrc, regs, 4, {0x18}}, {hrc, regs, 64, {3}}, {hrc, regs, 68, {0x00A00028}}}},
      {false, false, false, false, Shape{4, 4, 10}, {{hrc, regs, 4, {0x01}}}},
      {true, false, true, false, Shape{4, 4, 10}, {{hrc, regs, 4, {0x100}}}},
  };
  for (const Case& c : cases) {
    const auto record = recorder.record_scc(c.input_on_hrc, c.input_dense, c.output_on_hrc, c.output_dense, true,
                                            Shape{32, 32, 3}, c.output);
    v1test::expect_tracks(*record, {c.blocks});
  }
  // Rebuilds the field writer's overflow message, so each refusal checks both the rejected value
  // and the field width.
  const auto overflow = [](uint32_t value, int width) {
    return "Attempted to write value " + std::to_string(value) + " into a " + std::to_string(width) +
           "-bit field, which will cause an overflow.";
  };
  // 0x40000 input channels overflow an 18-bit field and 2048 output channels an 11-bit field. A 2
  // x 1024 x 1024 output puts 1048576, which is 1024 x 1024, into a 20-bit field.
  expect_error<std::runtime_error>(
      [&] { recorder.record_scc(false, true, false, false, true, Shape{1, 1, 0x40000}, Shape{1, 1, 1}); },
      overflow(0x40000, 18));
  expect_error<std::runtime_error>(
      [&] { recorder.record_scc(false, false, false, true, true, Shape{1, 1, 1}, Shape{2, 2, 2048}); },
      overflow(2048, 11));
  expect_error<std::runtime_error>(
      [&] { recorder.record_scc(false, false, false, true, true, Shape{1, 1, 1}, Shape{2, 1024, 1024}); },
      overflow(1048576, 20));
}

// Each result is a list of (offset, word) pairs. In both calls the words at offsets 20, 24 and 28
// are equal, so only the first three words vary with the layer and the numeric and flag arguments.
TEST(V1Epg, RegisterList) {
  Chain chain(8, 8, 3);
  Layer& conv = chain.add(LayerType::Convolutional, conv_params(), "conv");
  Chain flat(1, 1, 100);
  Layer& fc = flat.add(LayerType::FullyConnected, dense_params(4), "fc");
  const testing::FakeDevice device = v1test::v1_device();
  const v1::IoRecorderImpl recorder(device);

  EXPECT_EQ(*recorder.record_epg(conv, 2, 5, 1, false, false, true),
            (EpgList{{0, 0x00021200}, {12, 0x10}, {16, 0x05020001}, {20, 0x100}, {24, 0x01FE0001},
                     {28, 0x027FFFFF}}));
  EXPECT_EQ(*recorder.record_epg(fc, 1, 1, 1, true, true, false),
            (EpgList{{0, 0x00020202}, {12, 0x012C0010}, {16, 0x01010001}, {20, 0x100}, {24, 0x01FE0001},
                     {28, 0x027FFFFF}}));
}

}  // namespace
}  // namespace lumeq
