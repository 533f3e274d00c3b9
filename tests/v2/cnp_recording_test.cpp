#include <gtest/gtest.h>

#include "mapping/fake_device.h"
#include "mapping/layer_graph.h"
#include "v2/cnp_conv2d_recording.h"
#include "v2/cnp_depthwise_conv2d_recording.h"
#include "v2/cnp_transposed_conv2d_recording.h"
#include "v2/cnp_transposed_depthwise_conv2d_recording.h"
#include "v2/cnp_weights_formatting.h"
#include "v2/np_variables.h"
#include "v2/skipdma_channels.h"
#include "v2/v2_test_util.h"

namespace lumeq {
namespace v2 {
namespace {

using testing::Graph;
using testing::Params;
using v2_test::at;
using v2_test::bits;
using v2_test::expect_error;
using v2_test::overflow_message;
using v2_test::tensor;

const HwVersion kV2{0xBC, 0xA2, 0, 1};
const hw::Ident kA(1, 1, 0);
const hw::Ident kB(1, 1, 1);

const CnpLayerKind kConv2D{LayerType::Conv2D, false, false, write_conv2d_channel_fields};
void depthwise_fields(NpRegisters* regs, const CnpNpGeometry& np) { write_depthwise_channel_fields(regs, np, false); }
const CnpLayerKind kDepthwise{LayerType::DepthwiseConv2D, false, true, depthwise_fields};
const CnpLayerKind kConv2DTranspose{LayerType::Conv2DTranspose, true, false, write_conv2d_channel_fields};

// A CNP computing `filters` filters (channels) from `start` over `part`,
// reading `cut`.
hw::Component cnp(const hw::Ident& ident, uint32_t start, uint32_t filters, NpSpace part, NpSpace cut) {
  return hw::Component(hw::Type::CNP2, ident, hw::NpPart{start, filters, part, cut, true});
}

struct Block {
  hw::Ident ident;
  dma::Target target;
  std::vector<uint32_t> words;
};

std::vector<std::vector<uint32_t>> tracks(const program::Record& record) {
  std::vector<std::vector<uint32_t>> out;
  for (const auto& t : record.tracks) out.push_back(t.words);
  return out;
}

// A record holding the blocks, added as the recorders add them.
std::unique_ptr<program::Record> record_of(const std::vector<Block>& blocks) {
  auto record = program::new_record(kV2);
  for (const Block& b : blocks) record->add_np_track(b.ident, b.target, 0, b.words, true, true);
  return record;
}

Params conv_params(const Params& changes = {}) {
  Params p = testing::conv_params(4);
  for (const auto& [key, value] : changes) p[key] = value;
  return p;
}

Params transposed_params(bool depthwise) {
  Params p{{"kernel_size", 3}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}};
  if (!depthwise) p["filters"] = 4;
  return p;
}

// I (w x h x c) -> L, with numbered weights, input shifts and biases, and a
// mapping that routes from (4, 1) to (5, 1).
struct Fixture {
  Graph g;
  std::shared_ptr<Layer> layer;
  LayerMappingView mapping;
  std::shared_ptr<Device> device = testing::FakeDevice::make(kV2);

  Fixture(LayerType type, const Params& params, uint32_t w, uint32_t h, uint32_t c, int input_bits = 8) {
    g.add(LayerType::InputData, testing::input_params(w, h, c, input_bits), "I");
    layer = g.add(type, params, "L");
    const Shape ws = layer->variables().get("weights")->dimensions();
    std::vector<int8_t> weights(ws[0] * ws[1] * ws[2] * ws[3]);
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<int8_t>(i % 97 - 40);
    set("weights", tensor<int8_t>(TensorType::int8, ws, weights));
    const uint32_t biases = layer->variables().get("bias")->dimensions()[0];
    std::vector<uint8_t> shifts(c);
    for (uint32_t i = 0; i < c; ++i) shifts[i] = static_cast<uint8_t>(i + 1);
    set("input_shift", tensor<uint8_t>(TensorType::uint8, Shape{c}, shifts));
    std::vector<int8_t> bias(biases);
    for (uint32_t i = 0; i < biases; ++i) bias[i] = static_cast<int8_t>(10 * (i + 1));
    set("bias", tensor<int8_t>(TensorType::int8, Shape{biases}, bias));
    mapping.layer_index = 1;
    mapping.destination_index = 2;
    mapping.inbound_components = {{at(4, 1, 0)}};
    mapping.outbound_components = {{at(5, 1, 0)}};
  }

  void set(const std::string& name, std::shared_ptr<const Dense> value) { layer->variables().set(name, value); }
  const Dense& var(const std::string& name) const { return *layer->variables().get(name); }

  std::vector<uint32_t> variables(uint32_t start, uint32_t count) const {
    const auto v = [&](const char* name) { return layer->variables().has(name) ? &var(name) : nullptr; };
    return format_cnp_tnp_variables(v("max_value"), v("max_value_shift"), v("activation_shift"),
                                    v("activation_scales"), v("output_shift"), v("bias_shift"), v("bias"),
                                    v("output_scales"), start, count);
  }

  NpRegisterImages images(const CnpLayerKind& kind, const NextLayer* next = nullptr, bool ib_spikes = false,
                          const std::vector<hw::Ident>& excluded = {}, bool unused = false) const {
    return cnp_layer_registers(*layer, mapping, kind, {next, ib_spikes, false, excluded, unused, false});
  }
  NpRegisters image(const CnpLayerKind& kind, const NextLayer* next = nullptr, bool ib_spikes = false) const {
    return images(kind, next, ib_spikes).at(mapping.components.front().ident);
  }
};

// Adds to a fixture an Add merge with shifts a = 1 2 3 0, b = 2 2 1 0 and a
// skip-DMA load that brings the other input. The merge shift bytes are then
// A1 A0 32 80 (channels 0 to 3).
void add_merge(Fixture* f) {
  f->mapping.merge = MergeView{true, 3, false, 0, false,
                               tensor<uint8_t>(TensorType::uint8, Shape{4}, {1, 2, 3, 0}),
                               tensor<uint8_t>(TensorType::uint8, Shape{4}, {2, 2, 1, 0}),
                               tensor<int8_t>(TensorType::int8, Shape{4}, {0, 0, 0, 0})};
  f->mapping.skipdma_loads = {at(9, 1, 1, hw::Type::SKIP_DMA_LOAD, 1)};
  f->mapping.load_info = LoadChannelView{1, 1, 1, 0};
}

const NpSpace kWhole13x10x3(0, 0, Shape{13, 10, 3});

// Conv2D of 4 filters over 13 x 10 x 3, filters 2..3 on B, then 0..1 on A.
struct Conv2DFixture : Fixture {
  explicit Conv2DFixture(const Params& changes = {}) : Fixture(LayerType::Conv2D, conv_params(changes), 13, 10, 3) {
    mapping.components = {cnp(kB, 2, 2, kWhole13x10x3, kWhole13x10x3), cnp(kA, 0, 2, kWhole13x10x3, kWhole13x10x3)};
  }

  std::unique_ptr<program::Record> record(const std::vector<hw::Ident>& excluded = {}, bool unused = false) {
    return record_program_conv2d_layer(*device, *layer, mapping, nullptr, false, false, excluded, unused, false);
  }

  // The blocks of one NP: registers, its filters' weights, every input
  // shift (channels 1 2 3), its variables.
  std::vector<Block> np_blocks(const NpRegisterImages& images, const hw::Ident& ident, uint32_t start) const {
    return {{ident, dma::Target::NpRegisters, images.at(ident)},
            {ident, dma::Target::Weights1, format_conv2d_cnp_weights(var("weights"), start, 2, 8)},
            {ident, dma::Target::InputShift, {0x00030201, 0}},
            {ident, dma::Target::Variables, variables(start, 2)}};
  }
};

TEST(Conv2DRecord, EachNpGetsItsBlocksInMappingOrder) {
  Conv2DFixture f;
  const auto record = f.record();
  const NpRegisterImages images = f.images(kConv2D);
  std::vector<Block> blocks = f.np_blocks(images, kB, 2);
  for (const Block& b : f.np_blocks(images, kA, 0)) blocks.push_back(b);
  EXPECT_EQ(tracks(*record), tracks(*record_of(blocks)));
  EXPECT_EQ(record->hw_version, kV2);
  EXPECT_NE(blocks[1].words, blocks[5].words);  // the two NPs hold different filters
}

TEST(Conv2DRecord, ExcludedNpsAndUnusedNps) {
  Conv2DFixture f;
  f.mapping.skipdma_stores = {at(9, 1, 0, hw::Type::SKIP_DMA_STORE, 1)};
  const NpRegisterImages images = f.images(kConv2D, nullptr, false, {kB});
  EXPECT_EQ(images.size(), 1u);
  std::vector<Block> blocks = f.np_blocks(images, kA, 0);
  auto expected = record_of(blocks);
  record_skipdma(expected.get(), *f.layer, f.mapping);
  EXPECT_EQ(tracks(*f.record({kB})), tracks(*expected));

  const NpRegisterImages unused = f.images(kConv2D, nullptr, false, {}, true);
  EXPECT_EQ(bits(unused.at(kA)[3], 24, 8), 0xFEu);
  EXPECT_EQ(tracks(*f.record({}, true)), tracks(*record_of({{kB, dma::Target::NpRegisters, unused.at(kB)},
                                                            {kA, dma::Target::NpRegisters, unused.at(kA)}})));
}

TEST(Conv2DRecord, LutAndAddMergeBlocks) {
  Conv2DFixture f({{"activation", 2}});
  add_merge(&f);
  std::vector<int32_t> lut(2048);
  for (int i = 0; i < 2048; ++i) lut[i] = i - 1024;
  f.set("lut_values", tensor<int32_t>(TensorType::int32, Shape{2048}, lut));
  const NpRegisterImages images = f.images(kConv2D);
  std::vector<Block> blocks;
  for (const auto& [ident, start] : {std::make_pair(kB, 2u), std::make_pair(kA, 0u)}) {
    for (const Block& b : f.np_blocks(images, ident, start)) blocks.push_back(b);
    blocks.push_back({ident, dma::Target::Lut, format_lut_values_for_cnp(&f.var("lut_values"))});
    blocks.push_back({ident, dma::Target::MergeShift, {0x8032A0A1}});  // every channel, on each NP
  }
  auto expected = record_of(blocks);
  record_skipdma(expected.get(), *f.layer, f.mapping);
  EXPECT_EQ(tracks(*f.record()), tracks(*expected));
}

TEST(Conv2DRegisters, ChannelFields) {
  struct Case {
    int input_bits;
    uint32_t filters;
    uint32_t word4, word28, word29_groups;
  };
  // 13 x 10 x 3 cut: 8-bit rows of 16 bytes, 4-bit rows of 8 bytes.
  const Case cases[] = {
      {8, 2, 120, 0x0010000C, 1},
      {8, 1023, 120, 0x0010000C, 128},
      {4, 9, 60, 0x00080006, 2},
  };
  for (const Case& c : cases) {
    Fixture f(LayerType::Conv2D, conv_params(), 13, 10, 3, c.input_bits);
    f.mapping.components = {cnp(kA, 0, c.filters, kWhole13x10x3, kWhole13x10x3)};
    const NpRegisters regs = f.image(kConv2D);
    EXPECT_EQ(bits(regs[4], 0, 16), c.word4) << c.filters;
    EXPECT_EQ(regs[28], c.word28) << c.filters;
    EXPECT_EQ(bits(regs[21], 0, 11), c.filters);
    EXPECT_EQ(bits(regs[29], 16, 8), c.word29_groups);
    EXPECT_EQ(bits(regs[11], 12, 18), conv2d_ch_cont_100b_size(3, c.filters, 8));
  }
  Fixture f(LayerType::Conv2D, conv_params(), 13, 10, 3);
  f.mapping.components = {cnp(kA, 0, 1024, kWhole13x10x3, kWhole13x10x3)};
  expect_error<std::runtime_error>([&] { f.image(kConv2D); }, overflow_message(1024, 10));
}

TEST(Conv2DRegisters, PoolingStartNeuronNextLayerAndSpikes) {
  Conv2DFixture pooled({{"pool_type", 2}, {"pool_size", -1}, {"pool_stride", -1}});
  const NpRegisters global = pooled.image(kConv2D);
  EXPECT_EQ(bits(global[27], 0, 3), 1u);  // global pooling splits as a pool of 1
  EXPECT_EQ(bits(global[27], 8, 1), 1u);

  Conv2DFixture f;
  EXPECT_EQ(bits(f.image(kConv2D)[27], 0, 3), 1u);
  EXPECT_EQ(bits(f.image(kConv2D)[27], 8, 1), 0u);
  f.mapping.start_neuron_offset = 5;
  EXPECT_EQ(bits(f.image(kConv2D)[26], 0, 11), 7u);  // B starts at filter 2

  NextLayer next{f.g.add(LayerType::Conv2D, conv_params(), "N"), LayerMappingView()};
  next.mapping.components = {cnp(kA, 0, 4, NpSpace(0, 0, Shape{13, 10, 4}), NpSpace(0, 0, Shape{13, 10, 4}))};
  next.mapping.inbound_components = {f.mapping.components};
  const NpRegisterImages images = f.images(kConv2D, &next, true);
  EXPECT_EQ(bits(images.at(kA)[32], 0, 1), 1u);  // the next layer runs on A
  EXPECT_EQ(images.at(kB)[32], 0u);
  EXPECT_EQ(bits(images.at(kA)[2], 7, 1), 1u);
  EXPECT_EQ(bits(images.at(kB)[2], 7, 1), 1u);
}

// DepthwiseConv2D over 13 x 10 x 4: channels 0..1 on A, 2..3 on B.
struct DepthwiseFixture : Fixture {
  explicit DepthwiseFixture(LayerType type = LayerType::DepthwiseConv2D)
      : Fixture(type,
                type == LayerType::DepthwiseConv2D ? testing::depthwise_params() : transposed_params(true), 13,
                10, 4) {
    const NpSpace half(0, 0, Shape{13, 10, 2});
    mapping.components = {cnp(kA, 0, 2, half, half), cnp(kB, 2, 2, half, half)};
  }

  // The weights as the depthwise formatter reads them: (K, K, 1, channel),
  // the same elements in the same order as the layer's (K, K, channel, 1).
  std::vector<uint32_t> weights(uint32_t start) const {
    const Dense& w = var("weights");
    const int8_t* data = w.data<int8_t>();
    const std::vector<int8_t> values(data, data + w.size());
    return format_depthwise_conv_cnp_weights(*tensor<int8_t>(TensorType::int8, Shape{3, 3, 1, 4}, values), start, 2,
                                             8);
  }

  std::vector<Block> blocks(const NpRegisterImages& images) const {
    std::vector<Block> out;
    // Input shifts 1 2 on A, 3 4 on B; merge shift bytes A1 A0 on A, 32 80 on B.
    const uint32_t shifts[] = {0x0201, 0x0403};
    const uint32_t merge[] = {0xA0A1, 0x8032};
    for (uint32_t n = 0; n < 2; ++n) {
      const hw::Ident ident = n == 0 ? kA : kB;
      out.push_back({ident, dma::Target::NpRegisters, images.at(ident)});
      out.push_back({ident, dma::Target::Weights1, weights(2 * n)});
      out.push_back({ident, dma::Target::InputShift, {shifts[n], 0}});
      out.push_back({ident, dma::Target::Variables, variables(2 * n, 2)});
      out.push_back({ident, dma::Target::MergeShift, {merge[n]}});
    }
    return out;
  }
};

TEST(DepthwiseConv2DRecord, EachNpGetsItsOwnChannels) {
  DepthwiseFixture f;
  add_merge(&f);
  auto expected = record_of(f.blocks(f.images(kDepthwise)));
  record_skipdma(expected.get(), *f.layer, f.mapping);
  EXPECT_EQ(tracks(*record_program_dwconv2d_layer(*f.device, *f.layer, f.mapping, nullptr, false, false, {}, false,
                                                  false)),
            tracks(*expected));

  const auto unused =
      record_program_dwconv2d_layer(*f.device, *f.layer, f.mapping, nullptr, false, false, {}, true, false);
  const NpRegisterImages images = f.images(kDepthwise, nullptr, false, {}, true);
  EXPECT_EQ(tracks(*unused), tracks(*record_of({{kA, dma::Target::NpRegisters, images.at(kA)},
                                                {kB, dma::Target::NpRegisters, images.at(kB)}})));
}

TEST(DepthwiseConv2DRegisters, ChannelFields) {
  struct Case {
    uint32_t start, channels;
    uint32_t word22;
  };
  // A part of the channels names its range in word 22; all of them do not.
  const Case cases[] = {{2, 2, 0x00020002}, {0, 4, 0}};
  for (const Case& c : cases) {
    DepthwiseFixture f;
    const NpSpace part(0, 0, Shape{13, 10, c.channels});
    f.mapping.components = {cnp(kA, c.start, c.channels, part, part)};
    const NpRegisters regs = f.image(kDepthwise);
    EXPECT_EQ(bits(regs[3], 2, 1), 1u);
    EXPECT_EQ(bits(regs[3], 10, 1), c.channels < 4 ? 1u : 0u);
    EXPECT_EQ(regs[22], c.word22);
    EXPECT_EQ(bits(regs[4], 0, 16), c.channels * 4 * 10);
    EXPECT_EQ(regs[28], (160u << 16) | 4);  // 4 words a row, 10 rows
    EXPECT_EQ(bits(regs[29], 16, 8), 1u);
    EXPECT_EQ(regs[21], 0u);
    EXPECT_EQ(bits(regs[11], 12, 18), dwc_ch_cont_100b_size(3, c.channels, 8));
  }
}

// Conv2DTranspose over 16 x 16 x 3; A's part is 8 x 6 at (5, 2), read from
// (4, 1) over 13 x 10.
struct TransposedFixture : Fixture {
  TransposedFixture() : Fixture(LayerType::Conv2DTranspose, transposed_params(false), 16, 16, 3) {
    mapping.components = {cnp(kA, 0, 4, NpSpace(5, 2, Shape{8, 6, 3}), NpSpace(4, 1, Shape{13, 10, 3}))};
  }
};

TEST(Conv2DTransposeRegisters, DoubledOutputWindowAndNeutralPooling) {
  TransposedFixture f;
  const NpRegisters regs = f.image(kConv2DTranspose);
  EXPECT_EQ(regs[8], 0x70087006u);  // 6 rows, 8 columns, offsets -1
  EXPECT_EQ(regs[9], 0x00040001u);  // cut origin (4, 1), no phases
  EXPECT_EQ(regs[10], 0x000D000Au);
  EXPECT_EQ(bits(regs[11], 0, 8), 16u);
  EXPECT_EQ(regs[24], 0x000A0004u);  // output window at column 10, row 4
  EXPECT_EQ(regs[25], 0x0010000Cu);  // of 16 x 12
  EXPECT_EQ(bits(regs[20], 8, 2), 2u);  // transposed, no stride-2 bit
  EXPECT_EQ(bits(regs[20], 28, 3), 3u);
  EXPECT_EQ(bits(regs[27], 0, 16), 0x0011u);  // pool 1, stride 1, no pads
  EXPECT_EQ(bits(regs[4], 0, 16), 120u);
  EXPECT_EQ(regs[28], 0x0010000Cu);
  EXPECT_EQ(bits(regs[21], 0, 11), 4u);
  EXPECT_EQ(bits(regs[11], 12, 18), conv2d_ch_cont_100b_size(3, 4, 8));
}

TEST(Conv2DTransposeRecord, SharedInputShiftsAndOwnFilters) {
  TransposedFixture f;
  const auto record =
      record_program_transposed_conv2d_layer(*f.device, *f.layer, f.mapping, nullptr, false, false, {}, false, false);
  EXPECT_EQ(tracks(*record),
            tracks(*record_of({{kA, dma::Target::NpRegisters, f.image(kConv2DTranspose)},
                               {kA, dma::Target::Weights1, format_conv2d_cnp_weights(f.var("weights"), 0, 4, 8)},
                               {kA, dma::Target::InputShift, {0x00030201, 0}},
                               {kA, dma::Target::Variables, f.variables(0, 4)}})));
}

TEST(DepthwiseConv2DTransposeRecord, DepthwiseFieldsOnTheTransposedSplit) {
  DepthwiseFixture f(LayerType::DepthwiseConv2DTranspose);
  add_merge(&f);
  const auto record = record_program_transposed_dwconv2d_layer(*f.device, *f.layer, f.mapping, nullptr, false,
                                                               false, {}, false, false);
  const NpRegisterImages images = cnp_layer_registers(
      *f.layer, f.mapping,
      {LayerType::DepthwiseConv2DTranspose, true, true,
       [](NpRegisters* regs, const CnpNpGeometry& np) { write_depthwise_channel_fields(regs, np, true); }},
      {nullptr, false, false, {}, false, false});
  auto expected = record_of(f.blocks(images));
  record_skipdma(expected.get(), *f.layer, f.mapping);
  EXPECT_EQ(tracks(*record), tracks(*expected));

  const NpRegisters& b = images.at(kB);
  EXPECT_EQ(bits(b[20], 9, 1), 1u);
  EXPECT_EQ(b[25], 0x001A0014u);  // 26 x 20 output window
  EXPECT_EQ(bits(b[3], 2, 1), 1u);
  EXPECT_EQ(b[22], 0x00020002u);
  EXPECT_EQ(b[28], (160u << 16) | 4);
  EXPECT_EQ(b[21], 0u);
}

TEST(CnpRecordFailures, TypesAndUnbuiltLayers) {
  DepthwiseFixture dw;
  Conv2DFixture conv;
  const auto device = testing::FakeDevice::make(kV2);
  const std::string wrong_type = "Invalid layer type for CNP recording.";
  const std::vector<hw::Ident> none;
  expect_error<std::runtime_error>(
      [&] { record_program_conv2d_layer(*device, *dw.layer, dw.mapping, nullptr, false, false, none, false, false); },
      wrong_type);
  expect_error<std::runtime_error>(
      [&] { record_program_dwconv2d_layer(*device, *conv.layer, dw.mapping, nullptr, false, false, none, false, false); },
      wrong_type);
  expect_error<std::runtime_error>(
      [&] {
        record_program_transposed_conv2d_layer(*device, *dw.layer, dw.mapping, nullptr, false, false, none, false,
                                               false);
      },
      wrong_type);
  expect_error<std::runtime_error>(
      [&] {
        record_program_transposed_dwconv2d_layer(*device, *dw.layer, dw.mapping, nullptr, false, false, none, false,
                                                 false);
      },
      wrong_type);

  const auto unbuilt_conv = testing::make_layer(LayerType::Conv2D, conv_params(), "X");
  expect_error<std::runtime_error>(
      [&] {
        record_program_conv2d_layer(*device, *unbuilt_conv, conv.mapping, nullptr, false, false, none, false, false);
      },
      "The layer X is not built.");
  const auto unbuilt_transposed = testing::make_layer(LayerType::Conv2DTranspose, transposed_params(false), "T");
  expect_error<std::runtime_error>(
      [&] {
        record_program_transposed_conv2d_layer(*device, *unbuilt_transposed, conv.mapping, nullptr, false, false,
                                               none, false, false);
      },
      "Cannot get input size before it is set.");

  // Kernel 9 has no weight format: an ordinary convolution chooses its
  // weights target even when no NP gets weights, a depthwise one does not.
  Fixture conv9(LayerType::Conv2D, conv_params({{"kernel_size", 9}}), 13, 10, 3);
  conv9.mapping.components = conv.mapping.components;
  expect_error<std::runtime_error>(
      [&] {
        record_program_conv2d_layer(*device, *conv9.layer, conv9.mapping, nullptr, false, false, {kA, kB}, true,
                                    false);
      },
      "cnp_weight_format: Unexpected kernel size.");
  Params dw9 = testing::depthwise_params(9);
  Fixture depthwise9(LayerType::DepthwiseConv2D, dw9, 13, 10, 4);
  depthwise9.mapping.components = dw.mapping.components;
  EXPECT_TRUE(record_program_dwconv2d_layer(*device, *depthwise9.layer, depthwise9.mapping, nullptr, false, false,
                                            {kA, kB}, true, false)
                  ->tracks.empty());

  conv.mapping.components.push_back(at(3, 1, 0));  // no split part
  EXPECT_THROW(conv.record(), std::invalid_argument);
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
