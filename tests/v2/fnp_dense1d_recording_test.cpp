/*
 * Exercises record_program_dense1d_layer, which turns a Dense1D layer mapped on one FNP into a
 * program record. A fixture builds I -> F -> G with known weights, a fake device with a
 * second-generation mesh and hand-filled mapping views; record() puts an FNP of the requested type
 * into F's mapping and calls the recorder. Tests split the record into track blocks with blocks_of
 * and check the register image, the input-shift bytes and the FNP memory. An FNP3 carries its
 * memory as a third block of its track, while for an FNP2 the same words come back apart as
 * fnp2_filters_track; unused or excluded NPs and a following layer on the same NP change what is
 * recorded.
 */
#include "v2/fnp_dense1d_recording.h"

#include <gtest/gtest.h>

#include <vector>

#include "mapping/fake_device.h"
#include "mapping/layer_graph.h"
#include "v2/decoded_expectations.h"
#include "v2/fnp_memory_formatting.h"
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
using v2_test::header0;
using v2_test::np;

// The configuration DMA handed to the mesh; the FNP2 test finds it encoded in register 49.
const hw::Ident kConfigDma{1, 2, 1};
// The version the fake device reports and every record must carry back.
const HwVersion kV2{0, 0xA2, 0, 0};

// Only the FNP3 SRAM size is set; the 81-word memory of F fits well inside it.
HardwareConstraints constraints() {
  HardwareConstraints c;
  c.fnp3_sram_words = 12288;
  return c;
}

// The same ident for a given type and column on every call, so tests can rebuild it with
// fnp(type).ident to compare block headers.
hw::Component fnp(hw::Type type, uint8_t col = 2) {
  return np(col, 1, 0, 0, 3, NpSpace(0, 0, Shape{1, 1, 100}), type);
}

// I (10 x 5 x 2) -> F (Dense1D, 3 neurons) -> G (Dense1D, 4 neurons), F
// mapped on one FNP with index 1.
struct Dense1DRecording : ::testing::Test {
  Graph g;
  std::shared_ptr<Layer> f, next;
  // mapping describes F and next_mapping G; record() replaces only mapping.components, so what the
  // constructor sets holds in every test.
  LayerMappingView mapping, next_mapping;
  testing::FakeDevice device{kV2, Mesh(IpVersion::v2, {}, kConfigDma, {}, {})};

  Dense1DRecording() {
    g.add(LayerType::InputData, testing::input_params(10, 5, 2), "I");
    f = g.add(LayerType::Dense1D, testing::dense_params(3), "F");
    next = g.add(LayerType::Dense1D, testing::dense_params(4), "G");
    // The 10 x 5 x 2 input gives 100 inputs; element k of the row-major 100x3 tensor is
    // static_cast<int8_t>(k), so weight (i, n) is 3i + n for small i, hence 0, 3, 6, 9 in neuron
    // 0's first weight word.
    auto w = Dense::create(TensorType::int8, Shape{100, 3}, Dense::Layout::RowMajor);
    for (uint32_t i = 0; i < 300; ++i) w->data<int8_t>()[i] = static_cast<int8_t>(i);
    f->variables().set("weights", std::move(w));
    // Register 3 carries this layer index; an unused NP records 0xFE there instead.
    mapping.layer_index = 1;
    mapping.destination_index = 2;
    mapping.inbound_components = {{at(0, 0, 0, hw::Type::DMA)}};
    mapping.outbound_components = {{at(3, 1, 0, hw::Type::FNP3)}};
    // G's NP is at column 3, F's at column 2, so by default G runs elsewhere and register 32 stays
    // 0; NextLayerOnTheSameNp moves G onto F's NP.
    next_mapping.components = {np(3, 1, 0, 0, 4, NpSpace(0, 0, Shape{1, 1, 3}), hw::Type::FNP3)};
    next_mapping.inbound_components = {{at(2, 1, 0)}};
  }

  // Three neurons of 2 variable words and 100 weights (25 words), weight i
  // of neuron n being element (i, n), as the layer holds them.
  void expect_memory(const std::vector<uint32_t>& ram) const {
    // 81 words are 3 neurons of 27, where 27 = 2 + ceil(100 / 4).
    ASSERT_EQ(ram.size(), 81u);
    const auto neurons = decoded::v2::fnp_memory(ram, 3, 27, 8, 100);
    const Dense& w = *f->variables().get("weights");
    for (uint32_t n = 0; n < 3; ++n) {
      EXPECT_EQ(neurons[n].bias, v2_test::var(*f, "bias", n));
      EXPECT_EQ(neurons[n].bias_shift, v2_test::var(*f, "bias_shift", n));
      EXPECT_EQ(neurons[n].output_scale, v2_test::var(*f, "output_scales", n));
      EXPECT_EQ(neurons[n].output_shift, v2_test::var(*f, "output_shift", n));
      // ASSERT ends the check at the first wrong weight, printing its index instead of flooding up
      // to 300 failures.
      for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(neurons[n].weights[i], v2_test::element(w, {i, n})) << i;
    }
  }

  // F is passed as its own previous layer, which records it as the first layer with flat input; G
  // and next_mapping are passed as the following layer, and ib_spikes, excluded and unused pass
  // straight through.
  std::unique_ptr<program::Record> record(hw::Type type, bool unused = false, std::vector<hw::Ident> excluded = {},
                                          bool ib_spikes = false) {
    // Replaced on each call, so one fixture can record several NP types in turn.
    mapping.components = {fnp(type)};
    return record_program_dense1d_layer(device, constraints(), *f, mapping, *f, next.get(),
                                        &next_mapping, ib_spikes, false, excluded, unused);
  }
};

TEST_F(Dense1DRecording, Fnp3KeepsItsMemoryInATrackBlock) {
  const auto r = record(hw::Type::FNP3);
  EXPECT_EQ(r->hw_version, kV2);
  EXPECT_FALSE(r->fnp2_filters_track);
  const auto tracks = blocks_of(*r);
  // Exactly one track of three blocks: registers, input shift and memory, checked in that order.
  ASSERT_EQ(tracks.size(), 1u);
  const auto& blocks = tracks[0];
  ASSERT_EQ(blocks.size(), 3u);
  const hw::Ident id = fnp(hw::Type::FNP3).ident;
  EXPECT_EQ(blocks[0].header0, header0(id, dma::Target::NpRegisters));
  EXPECT_EQ(blocks[1].header0, header0(id, dma::Target::InputShift));
  EXPECT_EQ(blocks[2].header0, header0(id, dma::Target::FnpMemory));
  for (const auto& b : blocks) EXPECT_EQ(b.address, 0);

  const auto& regs = blocks[0].payload;
  // The register image is 64 words long whatever the NP type.
  ASSERT_EQ(regs.size(), 64u);
  EXPECT_EQ(bits(regs[1], 24, 1), 1u);
  EXPECT_EQ(bits(regs[3], 24, 8), 1u);      // layer index
  EXPECT_EQ(regs[10], 0x00010001u);         // flattened: X = Y = 1
  EXPECT_EQ(regs[15], 0x001B0003u);         // 3 neurons of 27 words
  EXPECT_EQ(regs[17], 0x00100051u);         // 81 words
  EXPECT_EQ(regs[49], 0u);                  // no configuration DMA word on an FNP3
  EXPECT_EQ(bits(regs[2], 7, 1), 0u);       // no spike input
  EXPECT_EQ(regs[32], 0u);                  // G runs elsewhere: no reconfiguration

  // One shift byte per input, padded to 2 words per 8 inputs.
  ASSERT_EQ(blocks[1].payload.size(), 26u);
  const auto shifts = decoded::v2::bytes(blocks[1].payload, 104);
  // Shifts past the 100th input are padding and must be zero.
  for (uint32_t i = 0; i < 104; ++i) EXPECT_EQ(shifts[i], i < 100 ? v2_test::var(*f, "input_shift", i) : 0) << i;
  const auto& ram = blocks[2].payload;
  ASSERT_EQ(ram.size(), 81u);
  EXPECT_EQ(ram[2], 0x09060300u);           // neuron 0: inputs 0..3 -> weights 0, 3, 6, 9
  EXPECT_EQ(ram[27 + 2], 0x0A070401u);      // neuron 1
  expect_memory(ram);
}

// ib_spikes is set here, which turns on bit 7 of register 2 where the FNP3 test saw 0.
TEST_F(Dense1DRecording, Fnp2SendsItsMemoryAsFiltersTrack) {
  const auto r = record(hw::Type::FNP2, false, {}, true);
  const auto tracks = blocks_of(*r);
  ASSERT_EQ(tracks.size(), 1u);
  // Only registers and input shift stay in the track; the memory comes back in fnp2_filters_track
  // with the same 81-word layout.
  ASSERT_EQ(tracks[0].size(), 2u);
  const auto& regs = tracks[0][0].payload;
  EXPECT_EQ(regs[17], 5u);
  EXPECT_EQ(regs[49], 0x00020102u);  // the configuration DMA: row 2, column 1, id 1 one-hot
  EXPECT_EQ(bits(regs[2], 7, 1), 1u);
  ASSERT_TRUE(r->fnp2_filters_track);
  EXPECT_EQ(r->fnp2_filters_track->ident, fnp(hw::Type::FNP2).ident);
  expect_memory(r->fnp2_filters_track->words);
}

TEST_F(Dense1DRecording, UnusedAndExcludedNps) {
  const auto unused = record(hw::Type::FNP3, true);
  const auto tracks = blocks_of(*unused);
  ASSERT_EQ(tracks.size(), 1u);
  ASSERT_EQ(tracks[0].size(), 2u);  // registers and input shift, no memory
  // An unused FNP3 drops its memory block and records 0xFE in place of layer index 1.
  EXPECT_EQ(bits(tracks[0][0].payload[3], 24, 8), 0xFEu);
  EXPECT_FALSE(record(hw::Type::FNP2, true)->fnp2_filters_track);

  // Excluding F's NP, even among other idents, leaves no tracks and no filters track.
  const auto excluded = record(hw::Type::FNP2, false, {hw::Ident(9, 9, 0), fnp(hw::Type::FNP2).ident});
  EXPECT_TRUE(excluded->tracks.empty());
  EXPECT_FALSE(excluded->fnp2_filters_track);
}

// The image gains exactly the reconfiguration block of G, whose flat input
// has no padding.
TEST_F(Dense1DRecording, NextLayerOnTheSameNp) {
  // Recorded while G is still elsewhere; the ident must move only after this, or the baseline
  // would already hold the reconfiguration.
  std::vector<uint32_t> expected = blocks_of(*record(hw::Type::FNP3))[0][0].payload;
  next_mapping.components[0].ident = fnp(hw::Type::FNP3).ident;
  // Applying G's partial reconfiguration for F's NP, with no padding, to the baseline must give
  // exactly the image recorded once G shares the NP.
  update_partial_reconfig_regs(&expected, *next, next_mapping, next_mapping.components[0], false,
                               static_cast<uint32_t>(InputPadding::NoPadding));
  const auto regs = blocks_of(*record(hw::Type::FNP3))[0][0].payload;
  EXPECT_EQ(bits(regs[32], 0, 1), 1u);
  EXPECT_EQ(regs, expected);
}

TEST_F(Dense1DRecording, LayerAfterTheFirstKeepsItsInputShape) {
  Graph conv_net;
  conv_net.add(LayerType::InputData, testing::input_params(5, 3, 1), "I");
  conv_net.add(LayerType::Conv2D, testing::conv_params(7), "C");
  auto d = conv_net.add(LayerType::Dense1D, testing::dense_params(2), "F");
  // F now takes C's 5x3x7 output unflattened, with 2 neurons.
  mapping.components = {np(2, 1, 0, 0, 2, NpSpace(0, 0, Shape{5, 3, 7}), hw::Type::FNP3)};
  const auto cr = record_program_dense1d_layer(device, constraints(), *d, mapping, *conv_net["C"], nullptr, nullptr,
                                               false, false, {}, false);
  const auto blocks = blocks_of(*cr)[0];
  EXPECT_EQ(blocks[0].payload[10], 0x00050003u);   // X = 5, Y = 3
  EXPECT_EQ(blocks[0].payload[28], 0x0008000Eu);   // lines of 8 bytes: 8-bit, conv-fed
  // The line layout holds 3 * 7 * 8 = 168 elements; at two shift words per eight that is 42 words.
  EXPECT_EQ(blocks[1].payload.size(), 42u);
  // Each neuron takes 2 variable words plus the 42 input words of the line layout, so 44 words
  // each.
  EXPECT_EQ(blocks[2].payload.size(), 2u * 44);

  // Recorded as the first layer, the same layer takes its input flat.
  const auto flat = blocks_of(*record_program_dense1d_layer(device, constraints(), *d, mapping, *d, nullptr, nullptr,
                                                            false, false, {}, false))[0];
  EXPECT_EQ(flat[0].payload[10], 0x00010001u);
  EXPECT_EQ(flat[0].payload[28], 0u);
  EXPECT_EQ(flat[1].payload.size(), 28u);        // 105 shifts, two words per eight
  EXPECT_EQ(flat[2].payload.size(), 2u * 29);    // 2 + ceil(105 / 4) words a neuron
}

TEST_F(Dense1DRecording, LayerWithoutComponents) {
  // A mapping view with no components is refused with invalid_argument before anything is
  // recorded.
  EXPECT_THROW(record_program_dense1d_layer(device, constraints(), *f, LayerMappingView{}, *f, nullptr, nullptr,
                                            false, false, {}, false),
               std::invalid_argument);
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
