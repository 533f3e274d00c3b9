#include <gtest/gtest.h>

#include "mapping/fake_device.h"
#include "mapping/layer_graph.h"
#include "v2/cnp_conv2d_recording.h"
#include "v2/cnp_depthwise_conv2d_recording.h"
#include "v2/cnp_transposed_conv2d_recording.h"
#include "v2/cnp_transposed_depthwise_conv2d_recording.h"
#include "v2/decoded_expectations.h"
#include "v2/v2_test_util.h"

namespace lumeq {
namespace v2 {
namespace {

using testing::Graph;
using testing::Params;
using v2_test::at;
using v2_test::bits;
using v2_test::expect_error;
using v2_test::ExpectedBlock;
using v2_test::kCodeInputShift;
using v2_test::kCodeLut;
using v2_test::kCodeMergeShift;
using v2_test::kCodeRegisters;
using v2_test::kCodeVariables;
using v2_test::kCodeWeights1;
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

const uint8_t kSkipDma = kCodeRegisters;

// A block of words at `address` of a skip-DMA channel.
ExpectedBlock channel_block(const hw::Ident& channel, uint16_t address, std::vector<uint32_t> words) {
  return {channel, kSkipDma, std::move(words), nullptr, address};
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

  // Checks of a weights or variables payload against the layer's values.
  std::function<void(const std::vector<uint32_t>&)> conv_weights(uint32_t start, uint32_t n, size_t words) const {
    return [this, start, n, words](const std::vector<uint32_t>& p) {
      EXPECT_EQ(p.size(), words);
      v2_test::expect_conv_weights(p, var("weights"), start, n);
    };
  }
  std::function<void(const std::vector<uint32_t>&)> variables(uint32_t start, uint32_t n) const {
    return [this, start, n](const std::vector<uint32_t>& p) { v2_test::expect_variables(p, *layer, start, n); };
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
// skip-DMA load on channel 1 of (9, 1, 1) that brings the other input. The
// merge shift bytes are then A1 A0 32 80 (channels 0 to 3).
void add_merge(Fixture* f) {
  f->mapping.merge = MergeView{true, 3, false, 0, false,
                               tensor<uint8_t>(TensorType::uint8, Shape{4}, {1, 2, 3, 0}),
                               tensor<uint8_t>(TensorType::uint8, Shape{4}, {2, 2, 1, 0}),
                               tensor<int8_t>(TensorType::int8, Shape{4}, {0, 0, 0, 0})};
  f->mapping.skipdma_loads = {at(9, 1, 1, hw::Type::SKIP_DMA_LOAD, 1)};
  f->mapping.load_info = LoadChannelView{1, 1, 1, 0};
}

// The load channel blocks of that merge, in address order: fixed words, then
// the destination NPs (A and B on column 1: a column range 1 to 1), the load
// index 3 (the merge's) and the source index 1, and channel offset 0.
std::vector<ExpectedBlock> merge_load_blocks() {
  const hw::Ident load(9, 1, 1, 1);
  return {channel_block(load, 0x0103, {0x00020002}), channel_block(load, 0x0128, {2}),
          channel_block(load, 0x1001, {0}), channel_block(load, 0x1104, {0x01010001, 0x0300, 0x03030101}),
          channel_block(load, 0x112B, {0})};
}

void append(std::vector<ExpectedBlock>* to, const std::vector<ExpectedBlock>& blocks) {
  to->insert(to->end(), blocks.begin(), blocks.end());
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

  // The blocks of one NP: registers, its filters' weights (per channel 6
  // weight words of 3 words), every input shift (channels 1 2 3), its
  // variables.
  std::vector<ExpectedBlock> np_blocks(const NpRegisterImages& images, const hw::Ident& ident, uint32_t start) const {
    return {{ident, kCodeRegisters, images.at(ident)},
            {ident, kCodeWeights1, {}, conv_weights(start, 2, 3 * 18)},
            {ident, kCodeInputShift, {0x00030201, 0}},
            {ident, kCodeVariables, {}, variables(start, 2)}};
  }
};

TEST(Conv2DRecord, EachNpGetsItsBlocksInMappingOrder) {
  Conv2DFixture f;
  const auto record = f.record();
  const NpRegisterImages images = f.images(kConv2D);
  std::vector<ExpectedBlock> blocks = f.np_blocks(images, kB, 2);
  append(&blocks, f.np_blocks(images, kA, 0));
  v2_test::expect_blocks(*record, blocks);
  EXPECT_EQ(record->hw_version, kV2);
  EXPECT_EQ(record->tracks.size(), 1u);
}

TEST(Conv2DRecord, ExcludedNpsAndUnusedNps) {
  Conv2DFixture f;
  f.mapping.skipdma_stores = {at(9, 1, 0, hw::Type::SKIP_DMA_STORE, 1)};
  const NpRegisterImages images = f.images(kConv2D, nullptr, false, {kB});
  EXPECT_EQ(images.size(), 1u);
  std::vector<ExpectedBlock> blocks = f.np_blocks(images, kA, 0);
  // The store on channel 1: 13 x 10 outputs of 8 bits, 4 words a row, 40 a
  // frame, for layer 2; no source flag.
  const hw::Ident store(9, 1, 0, 1);
  append(&blocks, {channel_block(store, 0x011C, {0x20}), channel_block(store, 0x0122, {2, 2}),
                   channel_block(store, 0x013C, {0, 4, 40}), channel_block(store, 0x1001, {0}),
                   channel_block(store, 0x1126, {0x0200})});
  v2_test::expect_blocks(*f.record({kB}), blocks);

  const NpRegisterImages unused = f.images(kConv2D, nullptr, false, {}, true);
  EXPECT_EQ(bits(unused.at(kA)[3], 24, 8), 0xFEu);
  v2_test::expect_blocks(*f.record({}, true),
                         {{kB, kCodeRegisters, unused.at(kB)}, {kA, kCodeRegisters, unused.at(kA)}});
}

TEST(Conv2DRecord, LutAndAddMergeBlocks) {
  Conv2DFixture f({{"activation", 2}});
  add_merge(&f);
  std::vector<int32_t> lut(2048);
  for (int i = 0; i < 2048; ++i) lut[i] = i - 1024;
  f.set("lut_values", tensor<int32_t>(TensorType::int32, Shape{2048}, lut));
  const NpRegisterImages images = f.images(kConv2D);
  // Entry 2k in bits 0-13 of word k, entry 2k + 1 in bits 16-29, 14-bit
  // two's complement.
  const auto lut_check = [&](const std::vector<uint32_t>& p) {
    ASSERT_EQ(p.size(), 1024u);
    for (uint32_t k = 0; k < 2048; ++k) {
      const uint32_t field = bits(p[k / 2], 16 * (k % 2), 14);
      ASSERT_EQ(static_cast<int>(field ^ 0x2000) - 0x2000, static_cast<int>(k) - 1024) << k;
    }
    EXPECT_EQ(p[0], 0x3C013C00u);  // -1024 and -1023
  };
  std::vector<ExpectedBlock> blocks;
  for (const auto& [ident, start] : {std::make_pair(kB, 2u), std::make_pair(kA, 0u)}) {
    append(&blocks, f.np_blocks(images, ident, start));
    blocks.push_back({ident, kCodeLut, {}, lut_check});
    blocks.push_back({ident, kCodeMergeShift, {0x8032A0A1}});  // every channel, on each NP
  }
  append(&blocks, merge_load_blocks());
  v2_test::expect_blocks(*f.record(), blocks);
}

TEST(Conv2DRegisters, ChannelFields) {
  struct Case {
    int input_bits;
    uint32_t filters;
    uint32_t word4, word28, word29_groups, channel_container;
  };
  // 13 x 10 x 3 cut: 8-bit rows of 16 bytes, 4-bit rows of 8 bytes; a
  // channel container of 6 weight words per 8 filters (kernel 3, 8 bits).
  const Case cases[] = {
      {8, 2, 120, 0x0010000C, 1, 6},
      {8, 1023, 120, 0x0010000C, 128, 768},
      {4, 9, 60, 0x00080006, 2, 12},
  };
  for (const Case& c : cases) {
    Fixture f(LayerType::Conv2D, conv_params(), 13, 10, 3, c.input_bits);
    f.mapping.components = {cnp(kA, 0, c.filters, kWhole13x10x3, kWhole13x10x3)};
    const NpRegisters regs = f.image(kConv2D);
    EXPECT_EQ(bits(regs[4], 0, 16), c.word4) << c.filters;
    EXPECT_EQ(regs[28], c.word28) << c.filters;
    EXPECT_EQ(bits(regs[21], 0, 11), c.filters);
    EXPECT_EQ(bits(regs[29], 16, 8), c.word29_groups);
    EXPECT_EQ(bits(regs[11], 12, 18), c.channel_container);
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

  // Per NP: registers, its two channels' weights (12 bytes a channel, so
  // two weight words of 3 words), input shifts 1 2 on A and 3 4 on B, its
  // variables, merge shift bytes A1 A0 on A and 32 80 on B; then the load.
  std::vector<ExpectedBlock> blocks(const NpRegisterImages& images) const {
    std::vector<ExpectedBlock> out;
    const uint32_t shifts[] = {0x0201, 0x0403};
    const uint32_t merge[] = {0xA0A1, 0x8032};
    for (uint32_t n = 0; n < 2; ++n) {
      const hw::Ident ident = n == 0 ? kA : kB;
      const auto weights = [this, n](const std::vector<uint32_t>& p) {
        EXPECT_EQ(p.size(), 6u);
        v2_test::expect_depthwise_weights(p, var("weights"), 2 * n, 2);
      };
      out.push_back({ident, kCodeRegisters, images.at(ident)});
      out.push_back({ident, kCodeWeights1, {}, weights});
      out.push_back({ident, kCodeInputShift, {shifts[n], 0}});
      out.push_back({ident, kCodeVariables, {}, variables(2 * n, 2)});
      out.push_back({ident, kCodeMergeShift, {merge[n]}});
    }
    append(&out, merge_load_blocks());
    return out;
  }
};

TEST(DepthwiseConv2DRecord, EachNpGetsItsOwnChannels) {
  DepthwiseFixture f;
  add_merge(&f);
  v2_test::expect_blocks(
      *record_program_dwconv2d_layer(*f.device, *f.layer, f.mapping, nullptr, false, false, {}, false, false),
      f.blocks(f.images(kDepthwise)));

  const auto unused =
      record_program_dwconv2d_layer(*f.device, *f.layer, f.mapping, nullptr, false, false, {}, true, false);
  const NpRegisterImages images = f.images(kDepthwise, nullptr, false, {}, true);
  v2_test::expect_blocks(*unused, {{kA, kCodeRegisters, images.at(kA)}, {kB, kCodeRegisters, images.at(kB)}});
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
    EXPECT_EQ(bits(regs[11], 12, 18), c.channels);  // one weight word a channel at kernel 3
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
  EXPECT_EQ(bits(regs[11], 12, 18), 6u);  // 4 filters: one group of 6 weight words
}

TEST(Conv2DTransposeRecord, SharedInputShiftsAndOwnFilters) {
  TransposedFixture f;
  const auto record =
      record_program_transposed_conv2d_layer(*f.device, *f.layer, f.mapping, nullptr, false, false, {}, false, false);
  v2_test::expect_blocks(*record, {{kA, kCodeRegisters, f.image(kConv2DTranspose)},
                                   {kA, kCodeWeights1, {}, f.conv_weights(0, 4, 3 * 18)},
                                   {kA, kCodeInputShift, {0x00030201, 0}},
                                   {kA, kCodeVariables, {}, f.variables(0, 4)}});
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
  v2_test::expect_blocks(*record, f.blocks(images));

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
