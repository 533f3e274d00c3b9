/*
 * Checks the words the skip-DMA recorder writes for store and load channels against an expected
 * record built block by block. record_skipdma runs into a fresh record, and tracks_of builds the
 * expected record by adding each block with add_np_track. Both are reduced to their raw track
 * words, so a test fails on any difference in values, addresses, block order or track split. The
 * fixtures set up a Conv2D layer and a BufferTempConv layer on TNP-B, then vary the store, load
 * and merge settings of the mapping. The last test checks the helper that encodes the set of NPs
 * on its own.
 */
#include "v2/skipdma_channels.h"

#include <gtest/gtest.h>

#include "mapping/layer_graph.h"
#include "v2/v2_test_util.h"

namespace lumeq {
namespace v2 {
namespace {

using testing::Graph;
using v2_test::at;
using v2_test::expect_error;
using v2_test::np;
using v2_test::overflow_message;

// One expected block: the channel that receives it, its register address and its payload words.
struct Block {
  hw::Component channel;
  uint16_t address;
  std::vector<uint32_t> words;
};

// The tracks a record holds after the blocks were added one by one.
std::vector<std::vector<uint32_t>> tracks_of(const std::vector<Block>& blocks) {
  // A fresh record, like the one recorded() uses, so that both sides start from the same empty
  // state.
  program::Record record{HwVersion{}};
  for (const Block& b : blocks) {
    // Every expected block goes to the skip-DMA register target with both flags set. The
    // recorder's output must match this track layout, not just the payload values.
    record.add_np_track(b.channel.ident, dma::Target::SkipDmaRegisters, b.address, b.words, true, true);
  }
  std::vector<std::vector<uint32_t>> tracks;
  // Only the words are kept. Track boundaries still count, because each track stays a separate
  // inner vector.
  for (const auto& t : record.tracks) tracks.push_back(t.words);
  return tracks;
}

std::vector<std::vector<uint32_t>> recorded(const Layer& layer, const LayerMappingView& mapping) {
  program::Record record{HwVersion{}};
  // The record starts empty, so every track in it comes from this single call.
  record_skipdma(&record, layer, mapping);
  std::vector<std::vector<uint32_t>> tracks;
  for (const auto& t : record.tracks) tracks.push_back(t.words);
  return tracks;
}

// Two store channels of the same skip-DMA component. Channel 2's registers appear 0x100 above
// channel 1's (0x011C against 0x021C, 0x1126 against 0x1226).
const hw::Component kStore1 = at(9, 1, 0, hw::Type::SKIP_DMA_STORE, 1);
const hw::Component kStore2 = at(9, 1, 0, hw::Type::SKIP_DMA_STORE, 2);

// I (16 x 8 x 3, 4-bit) -> C (Conv2D, 32 filters, 16 x 8 x 32 outputs of 8
// bits).
struct ConvFixture : ::testing::Test {
  Graph g;
  std::shared_ptr<Layer> conv;
  LayerMappingView mapping;

  ConvFixture() {
    g.add(LayerType::InputData, testing::input_params(16, 8, 3, 4), "I");
    conv = g.add(LayerType::Conv2D, testing::conv_params(32), "C");
    mapping.components = {np(2, 1, 0)};
    mapping.layer_index = 1;
    // Destination 5 appears as 0x0500 in the 0x1126 word of the main-store test.
    mapping.destination_index = 5;
  }
};

TEST_F(ConvFixture, MainStoreOfTheOutput) {
  mapping.skipdma_stores = {kStore1};
  // A single store writes its five blocks in this order. Without store_info or merge, no 0x1124
  // block is written.
  EXPECT_EQ(recorded(*conv, mapping), tracks_of({{kStore1, 0x011C, {0x20}},
                                                 {kStore1, 0x0122, {2, 2}},
                                                 {kStore1, 0x013C, {0, 4, 32}},
                                                 {kStore1, 0x1001, {0}},
                                                 {kStore1, 0x1126, {0x0500}}}));
}

TEST_F(ConvFixture, MainStoreWithSourcesAndDualOutputStoreOfTheInput) {
  mapping.components = {np(2, 1, 0), np(4, 1, 0)};
  mapping.skipdma_stores = {kStore1, kStore2};
  // With store info and merge set, each store also writes a 0x1124 block. The second store gets
  // its own dimension words and its own index in 0x1226.
  mapping.store_info = StoreChannelView{1, 1, 1};
  mapping.merge = MergeView{true, 3, true, 7, false};
  EXPECT_EQ(recorded(*conv, mapping), tracks_of({{kStore1, 0x011C, {0x20}},
                                                 {kStore1, 0x0122, {2, 2}},
                                                 {kStore1, 0x013C, {0, 4, 32}},
                                                 {kStore1, 0x1001, {0}},
                                                 {kStore1, 0x1124, {0x04020001}},
                                                 {kStore1, 0x1126, {0x0501}},
                                                 {kStore2, 0x021C, {0x20}},
                                                 {kStore2, 0x0222, {2, 2}},
                                                 {kStore2, 0x023C, {0, 2, 16}},
                                                 {kStore2, 0x1001, {0}},
                                                 {kStore2, 0x1226, {0x0700}}}));
}

TEST_F(ConvFixture, LoadOfAMergeInput) {
  const hw::Component load = at(9, 1, 1, hw::Type::SKIP_DMA_LOAD, 2);
  mapping.components = {np(2, 1, 0), np(5, 1, 0)};
  mapping.skipdma_loads = {load};
  mapping.load_info = LoadChannelView{4, 1, 1, 16};
  mapping.merge = MergeView{true, 9, false, 0, false};
  // The 0x1204 block starts with 0x05020001. That has the same form as skipdma_np_set_word gives
  // for NPs in columns 2 and 5.
  EXPECT_EQ(recorded(*conv, mapping), tracks_of({{load, 0x0203, {0x00020002}},
                                                 {load, 0x0228, {2}},
                                                 {load, 0x1001, {0}},
                                                 {load, 0x1204, {0x05020001, 0x0900, 0x09090401}},
                                                 {load, 0x122B, {16}}}));
  mapping.load_info->channel_offset = 4096;
  // A channel offset of 4096 is one past the largest value a 12-bit field can hold (4095).
  expect_error<std::runtime_error>([&] { recorded(*conv, mapping); }, overflow_message(4096, 12));
  mapping.load_info->channel_offset = 0;
  mapping.components = {at(2, 1, 0)};
  // A component built with at() rather than np() is not counted as an NP, so merging is refused.
  expect_error<std::invalid_argument>([&] { recorded(*conv, mapping); }, "Merging layer has no CNPs.");
}

TEST_F(ConvFixture, ChannelRegistersMustLieInTheAddressSpace) {
  mapping.skipdma_stores = {at(9, 1, 0, hw::Type::SKIP_DMA_STORE, 255)};
  // The channel number moves the high registers by 0x100 per channel from 0x1026. Channel 255
  // gives 0x1026 + 0xFF00 = 0x10F26, which needs more than 16 bits.
  expect_error<std::runtime_error>([&] { recorded(*conv, mapping); }, overflow_message(0x10F26, 16));
}

// I (4 x 4 x 8) -> T (BufferTempConv, FIFO of 4 frames), virtual index 3.
struct TnpBFixture : ::testing::Test {
  Graph g;
  std::shared_ptr<Layer> tnp;
  LayerMappingView mapping;
  const hw::Component load = at(9, 1, 1, hw::Type::SKIP_DMA_LOAD, 3);

  TnpBFixture() {
    g.add(LayerType::InputData, testing::input_params(4, 4, 8), "I");
    tnp = g.add(LayerType::BufferTempConv, testing::temporal_params(8, 4), "T");
    mapping.components = {np(2, 1, 0, 0, 8, NpSpace(0, 0, Shape{4, 4, 8}), hw::Type::TNP_B)};
    mapping.layer_index = 3;
    mapping.inbound_components = {{np(1, 1, 0)}};
    mapping.skipdma_stores = {kStore1};
    mapping.skipdma_loads = {load};
    mapping.store_as_source = true;
    mapping.store_info = StoreChannelView{5, 1, 1};
    mapping.load_info = LoadChannelView{2, 5, 1, 0};
  }
};

TEST_F(TnpBFixture, FrameFifoStoreAndLoad) {
  // For TNP-B, the load's 0x0300 block comes twice before the store's blocks, and the load's own
  // configuration comes last.
  EXPECT_EQ(recorded(*tnp, mapping), tracks_of({{load, 0x0300, {0x83000601}},
                                                {load, 0x0300, {0x83000601}},
                                                {kStore1, 0x011C, {0x20}},
                                                {kStore1, 0x0122, {2, 5}},
                                                {kStore1, 0x013C, {4, 2, 8}},
                                                {kStore1, 0x1001, {0}},
                                                {kStore1, 0x1124, {0x09010001}},
                                                {kStore1, 0x1126, {0x0201}},
                                                {load, 0x0303, {0x00040002}},
                                                {load, 0x1001, {0}},
                                                {load, 0x1304, {0x02010012, 0x0300, 0x03030201}},
                                                {load, 0x132B, {0}}}));
}

TEST_F(TnpBFixture, Refusals) {
  mapping.layer_index = 0;
  // Layer index 0 is reported as 4294967295, which is 0 minus 1 wrapped in 32 bits. That value
  // does not fit an 8-bit field.
  expect_error<std::runtime_error>([&] { recorded(*tnp, mapping); }, overflow_message(4294967295u, 8));
  mapping.layer_index = 3;
  mapping.skipdma_loads.clear();
  // A TNP-B layer that stores frames needs a load channel to read them back, so an empty load list
  // is an error.
  expect_error<std::runtime_error>([&] { recorded(*tnp, mapping); }, "Skip DMA load should not be null.");
}

TEST(SkipDmaNpSet, OneNpOrAColumnRange) {
  EXPECT_EQ(skipdma_np_set_word({np(2, 1, 3)}), 0x02010082u);
  EXPECT_EQ(skipdma_np_set_word({np(5, 1, 0), np(2, 3, 1)}), 0x05020001u);
  expect_error<std::runtime_error>([] { skipdma_np_set_word({np(2, 1, 4)}); }, overflow_message(16, 4));
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
