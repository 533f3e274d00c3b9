/*
 * Checks how BufferTempConv and DepthwiseBufferTempConv layers on TNP-B NPs are turned into
 * register images and recorded programs. TnpBNet builds a two-layer graph, maps the layer with
 * index 3 and skip-DMA store and load channels, and then overwrites its weights and input shifts
 * with distinct patterns. Tests call registers() for the images from
 * buffer_temp_conv_layer_registers, or record() for a full program from the recorder that matches
 * the layer type. np_blocks drops the skip-DMA blocks at the start of a record so the tests can
 * index the NP blocks. expect_fields compares single bit fields of a register image.
 */
#include "v2/tnp_b_buffer_temp_conv_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mapping/fake_device.h"
#include "mapping/layer_graph.h"
#include "v2/decoded_expectations.h"
#include "v2/mesh_routing.h"
#include "v2/record_blocks.h"
#include "v2/v2_test_util.h"

namespace lumeq {
namespace v2 {
namespace {

using testing::Graph;
using v2_test::at;
using v2_test::bits;
using v2_test::blocks_of;
using v2_test::expect_error;
using v2_test::header0;
using v2_test::np;
using v2_test::overflow_message;
using v2_test::RecordedBlock;

// The hardware version given to the fake device. RecordTrackByTrack expects the record to carry it
// unchanged.
const HwVersion kV2{0, 0xA2, 0, 0};

// A TNP_B NP in row 1 of column col. It holds filters (or channels) from start onwards and
// processes a part of the given shape.
hw::Component tnp_b(uint8_t col, uint32_t start, uint32_t filters, const Shape& part) {
  return np(col, 1, 0, start, filters, NpSpace(0, 0, part), hw::Type::TNP_B);
}

// A layer `name` fed by I (w x h x c, 8 bits) and mapped with index 3 on
// `components`, its input frames stored and loaded back by skip DMAs.
struct TnpBNet {
  Graph g;
  std::shared_ptr<Layer> layer;
  LayerMappingView mapping;
  testing::FakeDevice device{kV2, Mesh(IpVersion::v2, {}, {}, {}, {})};

  // The input layer is added before the tested layer, and the variables are filled last, because
  // fill_variables reads the sizes of the layer's existing tensors.
  TnpBNet(LayerType type, const testing::Params& params, const Shape& input, std::vector<hw::Component> components) {
    g.add(LayerType::InputData, testing::input_params(input[0], input[1], input[2]), "I");
    layer = g.add(type, params, "T");
    mapping.components = std::move(components);
    mapping.layer_index = 3;
    mapping.destination_index = 5;
    mapping.inbound_components = {{np(1, 1, 0)}};
    mapping.outbound_components = {{np(6, 1, 0)}};
    mapping.skipdma_stores = {at(9, 1, 0, hw::Type::SKIP_DMA_STORE, 1)};
    mapping.skipdma_loads = {at(9, 1, 1, hw::Type::SKIP_DMA_LOAD, 3)};
    mapping.store_as_source = true;
    mapping.store_info = StoreChannelView{5, 1, 1};
    mapping.load_info = LoadChannelView{2, 5, 1, 0};
    fill_variables();
  }

  // Distinct weights and shifts, so that misplaced ones show.
  void fill_variables() {
    auto weights = layer->variables().get("weights");
    auto w = Dense::create(TensorType::int8, weights->dimensions(), Dense::Layout::RowMajor);
    // Weight i is i * 7 + 1 cast to int8. For example, index 24 gives 169, which
    // RecordTrackByTrack reads back as the low byte of a payload word.
    for (size_t i = 0; i < w->size(); ++i) w->data<int8_t>()[i] = static_cast<int8_t>(i * 7 + 1);
    layer->variables().set("weights", std::move(w));
    auto shifts = layer->variables().get("input_shift");
    auto s = Dense::create(TensorType::uint8, shifts->dimensions(), Dense::Layout::RowMajor);
    // Shifts run 0 to 8 and repeat. Channels 0 to 3 pack to 0x03020100 and channels 32 to 35 pack
    // to 0x08070605, because 32 % 9 = 5.
    for (size_t i = 0; i < s->size(); ++i) s->data<uint8_t>()[i] = static_cast<uint8_t>(i % 9);
    layer->variables().set("input_shift", std::move(s));
  }

  // Chooses the depthwise variant of both the register builder and the recorder, so a net built
  // for one layer type never uses the other's functions.
  bool depthwise() const { return layer->params()->layer_type() == LayerType::DepthwiseBufferTempConv; }

  std::map<hw::Ident, NpRegisters> registers(const Layer* next = nullptr,
                                             const LayerMappingView* next_mapping = nullptr,
                                             bool ib_spikes = false, bool unused = false) const {
    // The next layer, its mapping, the spike flag and the unused flag are passed through. All
    // other options stay fixed.
    return buffer_temp_conv_layer_registers(*layer, mapping, next, next_mapping, ib_spikes, false, {}, unused, false,
                                            depthwise());
  }

  std::unique_ptr<program::Record> record(const std::vector<hw::Ident>& excluded = {}, bool unused = false) const {
    auto recorder = depthwise() ? record_program_depthwise_buffer_temp_conv_layer
                                : record_program_buffer_temp_conv_layer;
    // excluded lists NP idents to leave out of the record. unused is passed as it stands.
    return recorder(device, *layer, mapping, nullptr, nullptr, false, false, excluded, unused, false);
  }

  // The blocks of the record after its skip-DMA blocks, which come first:
  // from the first block addressed to an NP of the layer on.
  std::vector<RecordedBlock> np_blocks(const program::Record& r) const {
    std::vector<RecordedBlock> all;
    for (const auto& t : blocks_of(r)) all.insert(all.end(), t.begin(), t.end());
    // If no block addresses a register target of the layer's NPs, first stays at end and the
    // result is empty.
    auto first = all.end();
    for (const auto& c : mapping.components) {
      const uint32_t h = header0(c.ident, dma::Target::NpRegisters);
      // The minimum over all components gives the earliest such block, whichever NP comes first in
      // the record.
      first = std::min(first, std::find_if(all.begin(), all.end(), [h](const RecordedBlock& b) { return b.header0 == h; }));
    }
    return std::vector<RecordedBlock>(first, all.end());
  }
};

struct Field {
  // A bit field of an image: the word index, the lowest bit, the width in bits, and the expected
  // value.
  uint32_t word, first, width, value;
};

void expect_fields(const NpRegisters& regs, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    // The message names the word and bit, so a failing field can be found among many.
    EXPECT_EQ(bits(regs.at(f.word), f.first, f.width), f.value) << "word " << f.word << " bit " << f.first;
  }
}

// I (10 x 10 x 3) -> T (BufferTempConv, 48 filters, FIFO of 4) on two NPs
// of 24 filters.
TnpBNet buffer_net() {
  // Two NPs of 24 filters each, starting at filters 0 and 24. They share the same 10 x 10 x 3
  // input part.
  return TnpBNet(LayerType::BufferTempConv, testing::temporal_params(48, 4), Shape{10, 10, 3},
                 {tnp_b(2, 0, 24, Shape{10, 10, 3}), tnp_b(3, 24, 24, Shape{10, 10, 3})});
}

TEST(BufferTempConvRecording, TnpBFields) {
  const TnpBNet net = buffer_net();
  const auto images = net.registers();
  // registers() returns one image per mapped NP, keyed by ident.
  ASSERT_EQ(images.size(), 2u);
  for (const auto& entry : images) {
    expect_fields(entry.second, {{1, 28, 1, 1},
                                 {3, 2, 1, 0},
                                 {3, 10, 1, 0},
                                 {3, 24, 8, 3},         // layer index
                                 {4, 0, 16, 4},         // FIFO depth
                                 {4, 29, 3, 4},         // common configuration kept
                                 {11, 0, 8, 12},        // input container of the common configuration
                                 {11, 12, 18, 2},       // one container of 24 filters: two words a row
                                 {21, 0, 11, 3},        // C
                                 {22, 0, 32, 0},
                                 {28, 16, 16, 4},       // C rounded to 4
                                 {28, 0, 14, 10},       // 4 x 10 / 4
                                 {29, 16, 8, 3},        // 24 filters in groups of 8
                                 {30, 0, 32, 0x00050402},
                                 {56, 16, 9, 2},        // frames of 100 words: 2 blocks of 64
                                 {56, 31, 1, 0},
                                 {2, 7, 1, 0}});
  }
}

TEST(BufferTempConvRecording, RecordTrackByTrack) {
  const TnpBNet net = buffer_net();
  const auto r = net.record();
  EXPECT_EQ(r->hw_version, kV2);
  const auto images = net.registers();
  const auto blocks = net.np_blocks(*r);
  // Each NP contributes four blocks in a fixed order: registers, weights, input shifts and
  // variables. The second NP's blocks start at index 4.
  ASSERT_EQ(blocks.size(), 8u);
  const auto& weights = *net.layer->variables().get("weights");
  for (size_t k = 0; k < 2; ++k) {
    const hw::Component& c = net.mapping.components[k];
    const RecordedBlock* b = &blocks[4 * k];
    EXPECT_EQ(b[0].header0, header0(c.ident, dma::Target::NpRegisters));
    EXPECT_EQ(b[0].payload, images.at(c.ident));
    EXPECT_EQ(b[1].header0, header0(c.ident, dma::Target::Weights1));
    v2_test::expect_buffer_temp_weights(b[1].payload, weights, 4, c.start_neuron(), 24);
    EXPECT_EQ(b[2].header0, header0(c.ident, dma::Target::InputShift));
    EXPECT_EQ(b[2].payload, (std::vector<uint32_t>{0x00020100, 0}));  // all three shifts on every NP
    EXPECT_EQ(b[3].header0, header0(c.ident, dma::Target::Variables));
    v2_test::expect_variables(b[3].payload, *net.layer, c.start_neuron(), 24);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b[i].address, 0);
  }
  // The second NP's weights start at filter 24: row 0 of the tensor,
  // columns 24.. (value 24 * 7 + 1 = 169).
  EXPECT_EQ(blocks[5].payload[0] & 0xFF, 169u);
}

TEST(BufferTempConvRecording, ExcludedAndUnusedNps) {
  const TnpBNet net = buffer_net();
  const hw::Ident second = net.mapping.components[1].ident;
  // Leaving out the first NP removes its four blocks, so the remaining NP blocks begin with the
  // second NP's registers.
  const auto excluded = net.np_blocks(*net.record({net.mapping.components[0].ident}));
  ASSERT_EQ(excluded.size(), 4u);
  EXPECT_EQ(excluded[0].header0, header0(second, dma::Target::NpRegisters));

  const auto unused = net.record({}, true);
  // With unused set, the whole record is one track of register blocks only.
  const auto tracks = blocks_of(*unused);
  ASSERT_EQ(tracks.size(), 1u);
  ASSERT_EQ(tracks[0].size(), 2u);  // registers only, no skip-DMA channel
  for (const auto& b : tracks[0]) {
    EXPECT_EQ(b.payload.size(), 64u);
    // Bits 24 to 31 of word 3 hold the layer index (3 in TnpBFields), but here each unused image
    // holds 0xFE.
    EXPECT_EQ(bits(b.payload[3], 24, 8), 0xFEu);
  }
}

TEST(BufferTempConvRecording, NextLayerSpikesAndRouting) {
  TnpBNet net = buffer_net();
  // N, a Conv2D after T, runs on T's second NP only.
  net.g.add(LayerType::Conv2D, testing::conv_params(8, 1), "N");
  LayerMappingView next_mapping;
  next_mapping.components = {np(3, 1, 0, 0, 8, NpSpace(0, 0, Shape{10, 10, 48}))};
  next_mapping.inbound_components = {net.mapping.components};

  const auto plain = net.registers();
  // N is added only after plain is computed, so plain does not depend on the next layer.
  const auto images = net.registers(net.g["N"].get(), &next_mapping, true);
  NpRegisters first = plain.at(net.mapping.components[0].ident);
  // The first NP does not run N, so its image only gains the input-buffer spikes.
  set_ib_spikes(&first);
  EXPECT_EQ(images.at(net.mapping.components[0].ident), first);
  NpRegisters second = plain.at(net.mapping.components[1].ident);
  // The second NP runs N, so it gets the partial reconfiguration update first and the spikes
  // after. The EXPECT_NE below proves that the update changed the image.
  update_partial_reconfig_regs(&second, *net.g["N"], next_mapping, next_mapping.components[0], false, 0);
  set_ib_spikes(&second);
  EXPECT_EQ(images.at(net.mapping.components[1].ident), second);
  EXPECT_NE(second, plain.at(net.mapping.components[1].ident));

  // Routing: T's sources are its inbound NP, the load and the store.
  NpRegisters routed(64, 0);
  format_mesh_registers_set_output_to_NPs(&routed, net.mapping, false);
  // Routing words 44 to 47 in the recorded image must equal what the routing helper writes into a
  // zeroed 64-word image for the same mapping.
  for (uint32_t w : {44u, 45u, 46u, 47u}) EXPECT_EQ(plain.begin()->second[w], routed[w]) << w;
}

TEST(BufferTempConvRecording, Refusals) {
  TnpBNet net = buffer_net();
  TnpBNet depthwise(LayerType::DepthwiseBufferTempConv, testing::depthwise_temporal_params(3), Shape{4, 4, 8},
                    {tnp_b(2, 0, 8, Shape{4, 4, 8})});
  // Each recorder refuses the other recorder's layer type with the same message.
  expect_error<std::runtime_error>(
      [&] {
        record_program_buffer_temp_conv_layer(net.device, *depthwise.layer, depthwise.mapping, nullptr, nullptr,
                                              false, false, {}, false, false);
      },
      "Invalid layer type for TNP-B recording.");
  expect_error<std::runtime_error>(
      [&] {
        record_program_depthwise_buffer_temp_conv_layer(net.device, *net.layer, net.mapping, nullptr, nullptr, false,
                                                        false, {}, false, false);
      },
      "Invalid layer type for TNP-B recording.");

  // 2047 input channels fit word 21, 2048 do not.
  for (uint32_t channels : {2047u, 2048u}) {
    TnpBNet wide(LayerType::BufferTempConv, testing::temporal_params(8, 2), Shape{1, 1, channels},
                 {tnp_b(2, 0, 8, Shape{1, 1, channels})});
    if (channels == 2047) {
      // 2047 is the largest value an 11-bit field can hold, so it is stored as given.
      EXPECT_EQ(bits(wide.registers().begin()->second[21], 0, 11), 2047u);
    } else {
      expect_error<std::runtime_error>([&] { wide.registers(); }, overflow_message(2048, 11));
    }
  }
  // 1024 filters on one NP overflow the common configuration.
  TnpBNet many(LayerType::BufferTempConv, testing::temporal_params(1024, 2), Shape{1, 1, 1},
               {tnp_b(2, 0, 1024, Shape{1, 1, 1})});
  // 1024 filters need 11 bits, but the common configuration field has 10.
  expect_error<std::runtime_error>([&] { many.registers(); }, overflow_message(1024, 10));

  net.mapping.components[0].np_part.reset();
  // Without an np_part, the NP has no input part to size its registers from.
  EXPECT_THROW(net.registers(), std::invalid_argument);
}

// I (4 x 4 x 64) -> T (DepthwiseBufferTempConv, FIFO of 3).
TnpBNet depthwise_net(std::vector<hw::Component> components) {
  return TnpBNet(LayerType::DepthwiseBufferTempConv, testing::depthwise_temporal_params(3), Shape{4, 4, 64},
                 std::move(components));
}

TEST(DepthwiseBufferTempConvRecording, OneNpWithEveryChannel) {
  const TnpBNet net = depthwise_net({tnp_b(2, 0, 64, Shape{4, 4, 64})});
  const auto images = net.registers();
  expect_fields(images.begin()->second, {{1, 28, 1, 1},
                                         {3, 2, 1, 1},
                                         {3, 10, 1, 0},
                                         {4, 0, 16, 3},
                                         {11, 12, 18, 1},
                                         {21, 0, 11, 64},
                                         {22, 0, 32, 0},
                                         {28, 0, 32, 0x00400040},  // 64, then 64 x 4 / 4
                                         {29, 16, 8, 1},
                                         {30, 0, 32, 0x00040302},
                                         {56, 16, 9, 4}});  // frames of 256 words
  // One NP gives four blocks: registers, weights, shifts and variables.
  const auto blocks = net.np_blocks(*net.record());
  ASSERT_EQ(blocks.size(), 4u);
  v2_test::expect_depthwise_buffer_temp_weights(blocks[1].payload, *net.layer->variables().get("weights"), 0, 64);
  v2_test::expect_input_shifts(blocks[2].payload, *net.layer, 0, 64);
  EXPECT_EQ(blocks[2].payload[0], 0x03020100u);
}

TEST(DepthwiseBufferTempConvRecording, TwoNpsSplittingTheChannels) {
  const TnpBNet net = depthwise_net({tnp_b(2, 0, 32, Shape{4, 4, 32}), tnp_b(3, 32, 32, Shape{4, 4, 32})});
  const auto images = net.registers();
  const NpRegisters& first = images.at(net.mapping.components[0].ident);
  const NpRegisters& second = images.at(net.mapping.components[1].ident);
  // Word 22's low half is each NP's start channel (0 here, 32 for the second NP), and the high
  // half is 32 on both NPs.
  expect_fields(first, {{3, 10, 1, 1}, {22, 0, 32, 32u << 16}, {11, 12, 18, 1}, {29, 16, 8, 1}});
  expect_fields(second, {{3, 10, 1, 1}, {22, 0, 32, 32u | (32u << 16)}, {21, 0, 11, 32}});

  const auto blocks = net.np_blocks(*net.record());
  ASSERT_EQ(blocks.size(), 8u);
  const auto& weights = *net.layer->variables().get("weights");
  v2_test::expect_input_shifts(blocks[2].payload, *net.layer, 0, 32);
  v2_test::expect_input_shifts(blocks[6].payload, *net.layer, 32, 32);
  // Block 6 is the second NP's shift block, so its shifts start at channel 32.
  EXPECT_EQ(blocks[6].payload[0], 0x08070605u);  // channels 32..35 shift 32 % 9 = 5 on
  v2_test::expect_depthwise_buffer_temp_weights(blocks[5].payload, weights, 32, 32);
  v2_test::expect_variables(blocks[7].payload, *net.layer, 32, 32);
}

TEST(DepthwiseBufferTempConvRecording, SplitComponentOf1024Channels) {
  const TnpBNet net(LayerType::DepthwiseBufferTempConv, testing::depthwise_temporal_params(2), Shape{1, 1, 2000},
                    {tnp_b(2, 0, 1024, Shape{1, 1, 1024})});
  // Only the part's 1024 channels are checked, not the 2000 of the input, and 1024 does not fit 10
  // bits.
  expect_error<std::runtime_error>([&] { net.registers(); }, overflow_message(1024, 10));
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
