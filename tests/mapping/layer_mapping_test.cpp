#include "mapping/layer_mapping.h"

#include <gtest/gtest.h>

#include "../common/expect_error.h"
#include "layer_graph.h"
#include "mapping/hardware_pass.h"
#include "mapping/layer_mapping_builder.h"
#include "mapping/skip_connect_mapping_builder.h"
#include "printers.h"

namespace lumeq {
namespace {

using hw::Component;
using hw::Ident;
using T = hw::Type;
using testing::Graph;

const Ident kDma(5, 0, 0, 0);

Component np(uint8_t col, uint8_t row = 1) { return Component(T::CNP1, Ident(col, row, 0)); }
Component store(uint8_t channel) { return Component(T::SKIP_DMA_STORE, Ident(4, 1, 3, channel)); }
Component load(uint8_t channel) { return Component(T::SKIP_DMA_LOAD, Ident(4, 1, 3, channel)); }

// Each call learns the graph afresh, as a mapping call of its own would.
void build_layer_mapping(const LayerList& layers, const LayerList& run,
                         const std::vector<std::vector<Component>>& components, Ident ident) {
  GraphFacts graph;
  LayerMappingBuilder::build_layer_mapping(layers, run, components, ident, graph);
}

uint32_t get_virtual_layer_index(const std::shared_ptr<Layer>& layer, const LayerList& pass, const LayerList& run) {
  GraphFacts graph;
  return lumeq::get_virtual_layer_index(layer, pass, run, graph);
}

uint8_t store_channel_number(const std::shared_ptr<Layer>& layer, const LayerList& run) {
  GraphFacts graph;
  return lumeq::store_channel_number(layer, run, graph);
}

const LayerMapping& mapping_of(const Graph& g, const std::string& name) { return layer_mapping(*g[name]); }

// I -> C1 -> C2 -> C3 -> A (Add) -> C4 -> F with the skip C1 -> A, mapped
// as one pass holding the whole run [C1, C2, C3, A, C4].
struct ResidualPass {
  explicit ResidualPass(bool add_inbounds_reversed = false) {
    g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
    g.add(LayerType::Conv2D, testing::conv_params(8), "C1");
    g.add(LayerType::Conv2D, testing::conv_params(8), "C2");
    g.add(LayerType::Conv2D, testing::conv_params(8), "C3");
    if (add_inbounds_reversed) {
      g.add(LayerType::Add, testing::add_params(), "A", {"C1", "C3"});
    } else {
      g.add(LayerType::Add, testing::add_params(), "A", {"C3", "C1"});
    }
    g.add(LayerType::Conv2D, testing::conv_params(8), "C4");
    g.add(LayerType::Dense1D, testing::dense_params(10), "F");
    run = g.list({"C1", "C2", "C3", "A", "C4"});
    build_layer_mapping(run, run, {{np(1), store(0)}, {np(2)}, {np(3)}, {}, {np(4), load(0)}},
                                             kDma);
  }
  Graph g;
  LayerList run;
};

TEST(LayerMapping, ResidualBlockNumbersAndLinks) {
  ResidualPass p;
  const auto& g = p.g;
  EXPECT_EQ(mapping_of(g, "C1").layer_index, 1);
  EXPECT_EQ(mapping_of(g, "C2").layer_index, 2);
  EXPECT_EQ(mapping_of(g, "C3").layer_index, 3);
  EXPECT_EQ(mapping_of(g, "A").layer_index, 255);
  EXPECT_EQ(mapping_of(g, "C4").layer_index, 4);

  // Skip-DMA components are kept apart from the NPs.
  const auto& c1 = mapping_of(g, "C1");
  EXPECT_EQ(*c1.components, std::vector<Component>{np(1)});
  EXPECT_EQ(c1.skipdma_stores, std::vector<Component>{store(0)});
  // The first layer reads from the DMA endpoint, the last writes to it.
  ASSERT_EQ(c1.input_components.size(), 1u);
  EXPECT_EQ(c1.input_components[0]->front().type, T::DMA);
  EXPECT_EQ(c1.input_components[0]->front().ident, kDma);
  const auto& c4 = mapping_of(g, "C4");
  EXPECT_TRUE(c4.outputs_to_dma);
  EXPECT_FALSE(c1.outputs_to_dma);

  // Producer to consumer, sharing the lists: C1 -> C2, and C3 (the deeper
  // input of the Add) -> C4.
  EXPECT_EQ(c1.output_layer_index, 2);
  ASSERT_EQ(c1.output_components.size(), 1u);
  EXPECT_EQ(c1.output_components[0], mapping_of(g, "C2").components);
  const auto& c3 = mapping_of(g, "C3");
  EXPECT_EQ(c3.output_layer_index, 4);
  EXPECT_EQ(c3.output_components.back(), c4.components);
  EXPECT_EQ(c4.input_components.back(), c3.components);

  // C1 stores the skip branch on channel 1; C4 (virtual index 10..13) loads it.
  ASSERT_TRUE(c1.skipdma_store_info);
  EXPECT_EQ(c1.skipdma_store_info->depth, 2);
  EXPECT_EQ(c1.skipdma_store_info->output_redirected, 0);
  EXPECT_EQ(c1.skipdma_store_info->channel, 1);
  ASSERT_TRUE(c4.skipdma_load_info);
  EXPECT_EQ(c4.skipdma_load_info->layer_index, 10);
  EXPECT_EQ(c4.skipdma_load_info->depth, 2);
  EXPECT_EQ(c4.skipdma_load_info->channel, 1);
  EXPECT_EQ(c4.skipdma_load_info->channel_offset, 0u);
  EXPECT_EQ(get_virtual_layer_index(g["C4"], p.run, p.run), 0x0D0C0B0Au);

  ASSERT_TRUE(c4.merge_info);
  EXPECT_TRUE(c4.merge_info->is_add);
  EXPECT_EQ(c4.merge_info->layer_index, 11u);
  EXPECT_FALSE(c4.merge_info->dual_output);
  EXPECT_TRUE(c4.merge_info->not_first);
  EXPECT_EQ(c4.merge_info->a_shift, g["A"]->variables().get("a_shift"));  // C3 is the deeper input
  EXPECT_EQ(c4.merge_info->b_shift, g["A"]->variables().get("b_shift"));
  EXPECT_EQ(c4.merge_info->output_shift, g["A"]->variables().get("output_shift"));

  // What the program serializer reads of it.
  const auto channels = LayerMappingReads::skipdma_channels(*g["C1"]);
  ASSERT_TRUE(channels.store);
  EXPECT_EQ(channels.store->ident, store(0).ident);
  EXPECT_EQ(channels.store->info, (std::array<uint8_t, 3>{2, 0, 1}));
  EXPECT_FALSE(channels.load);
  const auto loads = LayerMappingReads::skipdma_channels(*g["C4"]);
  ASSERT_TRUE(loads.load);
  EXPECT_EQ(loads.load->info, (std::array<uint8_t, 3>{10, 2, 1}));
  EXPECT_EQ(LayerMappingReads::first_component(*g["C4"]), Ident(4, 1, 0));
}

TEST(LayerMapping, AddShiftsFollowTheDeeperInput) {
  ResidualPass p(true);  // the Add's inbound list is [C1, C3]
  const auto& merge = *mapping_of(p.g, "C4").merge_info;
  EXPECT_EQ(merge.a_shift, p.g["A"]->variables().get("b_shift"));
  EXPECT_EQ(merge.b_shift, p.g["A"]->variables().get("a_shift"));
}

// The block of a ResNet stage that changes width: I -> S -> a -> b and
// S -> p (the projection), A (Add [b, p]) -> T, one pass [S, a, b, p, A, T].
// Depths S 2, a 3, b 4, p 3, A 4, T 5. S feeds a and p at equal depths (an
// alternative layer, a on the main branch); p, the shallower input of the
// Add, waits in a store channel that T reads back.
TEST(LayerMapping, ProjectionShortcutBlock) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8), "S");
  g.add(LayerType::Conv2D, testing::conv_params(4, 1), "a");
  g.add(LayerType::Conv2D, testing::conv_params(16), "b");
  g.add(LayerType::Conv2D, testing::conv_params(16, 1), "p", {"S"});
  g.add(LayerType::Add, testing::add_params(), "A", {"b", "p"});
  g.add(LayerType::Conv2D, testing::conv_params(8), "T");
  const LayerList run = g.list({"S", "a", "b", "p", "A", "T"});
  build_layer_mapping(
      run, run, {{np(1)}, {np(2)}, {np(3)}, {np(4), store(0)}, {}, {np(5), np(6), load(0)}}, kDma);
  const auto& s = mapping_of(g, "S");
  const auto& a = mapping_of(g, "a");
  const auto& p = mapping_of(g, "p");
  const auto& t = mapping_of(g, "T");
  EXPECT_EQ(std::vector<int>({s.layer_index, a.layer_index, mapping_of(g, "b").layer_index, p.layer_index,
                              t.layer_index}),
            std::vector<int>({1, 2, 3, 4, 5}));

  // S's output goes to both consumers, a the main one.
  ASSERT_TRUE(a.alt_info && p.alt_info);
  EXPECT_FALSE(a.alt_info->alt);
  EXPECT_EQ(a.alt_info->component_count, 2u);
  EXPECT_TRUE(p.alt_info->alt);
  EXPECT_EQ(p.alt_info->main_layer_index, 2);
  EXPECT_EQ(s.output_layer_index, 2);
  EXPECT_FALSE(s.skipdma_store_info);

  // p is the first layer after S with a skip DMA: virtual index 6 + 1 + 4 =
  // 11, store channel 1 + 2 = 3; its only consumer is the Add, so its output
  // goes to byte v+2 = 13. The gap to the Add is 4 - 3.
  EXPECT_EQ(get_virtual_layer_index(g["p"], run, run), 0x0E0D0C0Bu);
  ASSERT_TRUE(p.skipdma_store_info);
  EXPECT_EQ(p.skipdma_store_info->depth, 1);
  EXPECT_EQ(p.skipdma_store_info->output_redirected, 1);
  EXPECT_EQ(p.skipdma_store_info->channel, 3);
  EXPECT_EQ(p.output_layer_index, 13);

  // T, the second, counts p and itself: v = 7 + 8 = 15.
  ASSERT_TRUE(t.skipdma_load_info && t.merge_info);
  EXPECT_EQ(t.skipdma_load_info->layer_index, 15);
  EXPECT_EQ(t.skipdma_load_info->depth, 1);
  EXPECT_EQ(t.skipdma_load_info->channel, 3);
  EXPECT_EQ(t.merge_info->layer_index, 16u);
  EXPECT_TRUE(t.merge_info->not_first);
  EXPECT_EQ(t.merge_info->a_shift, g["A"]->variables().get("a_shift"));  // b is the deeper input
}

TEST(LayerMapping, ConcatenateOffsets) {
  for (bool shallow_first : {true, false}) {
    SCOPED_TRACE(shallow_first ? "inbound [C1, C3]" : "inbound [C3, C1]");
    Graph g;
    g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
    g.add(LayerType::Conv2D, testing::conv_params(6), "C1");
    g.add(LayerType::Conv2D, testing::conv_params(8), "C2");
    g.add(LayerType::Conv2D, testing::conv_params(10), "C3");
    g.add(LayerType::Concatenate, {},
          "K", shallow_first ? std::vector<std::string>{"C1", "C3"} : std::vector<std::string>{"C3", "C1"});
    g.add(LayerType::Conv2D, testing::conv_params(8), "C4");
    const auto run = g.list({"C1", "C2", "C3", "K", "C4"});
    build_layer_mapping(run, run, {{np(1), store(0)}, {np(2)}, {np(3)}, {}, {np(4), load(0)}},
                                             kDma);
    const auto& c3 = mapping_of(g, "C3");
    const auto& c4 = mapping_of(g, "C4");
    if (shallow_first) {
      // C3 writes after C1's 6 channels, which arrive through the load.
      ASSERT_TRUE(c3.sram_output_offset);
      EXPECT_EQ(*c3.sram_output_offset, 6u);
      EXPECT_EQ(c4.skipdma_load_info->channel_offset, 0u);
    } else {
      EXPECT_FALSE(c3.sram_output_offset);
      EXPECT_EQ(c4.skipdma_load_info->channel_offset, 10u);
    }
    EXPECT_FALSE(c4.merge_info->is_add);
    EXPECT_FALSE(c4.merge_info->a_shift);
  }
}

// I (1x1x8) -> C -> B (BufferTempConv, fifo 4) -> D.
TEST(LayerMapping, TemporalBufferTakesTwoNumbersAndReadsItsOwnStore) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(1, 1, 8), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8, 1), "C");
  g.add(LayerType::BufferTempConv, testing::temporal_params(8, 4), "B");
  g.add(LayerType::Conv2D, testing::conv_params(8, 1), "D");
  const auto pass = g.list({"C", "B", "D"});
  const std::vector<std::vector<Component>> components = {
      {np(1)}, {Component(T::TNP_B, Ident(2, 1, 0)), store(1), load(1)}, {np(3)}};
  const auto run = g.list({"D", "C", "B"});  // B sits at position 2 of the run
  build_layer_mapping(pass, run, components, kDma);

  const auto& b = mapping_of(g, "B");
  EXPECT_EQ(mapping_of(g, "C").layer_index, 1);
  EXPECT_EQ(b.layer_index, 3);
  EXPECT_EQ(mapping_of(g, "D").layer_index, 4);
  EXPECT_TRUE(b.tnp_b_skipdma);
  ASSERT_TRUE(b.skipdma_store_info);
  EXPECT_EQ(b.skipdma_store_info->depth, 5);
  EXPECT_EQ(b.skipdma_store_info->output_redirected, 1);
  EXPECT_EQ(b.skipdma_store_info->channel, 2);
  ASSERT_TRUE(b.skipdma_load_info);
  EXPECT_EQ(b.skipdma_load_info->layer_index, 2);
  EXPECT_EQ(b.skipdma_load_info->depth, 5);
  EXPECT_EQ(b.skipdma_load_info->channel, 2);
  // The producer also feeds the buffer's load channel, through a copy.
  const auto& c = mapping_of(g, "C");
  ASSERT_EQ(c.output_components.size(), 2u);
  EXPECT_EQ(c.output_components[0], b.components);
  EXPECT_EQ(*c.output_components[1], std::vector<Component>{load(1)});

  test::expect_error<std::runtime_error>(
      [&] { build_layer_mapping(pass, g.list({"C", "D"}), components, kDma); },
      "Cannot map layer 'B'. Layer not found in the sequence.");
}

TEST(LayerMapping, StoreIndexes) {
  struct Row {
    size_t stores;
    bool merge_info;
    bool dual_output;
    int32_t store_index;
    int32_t dual_index;
    bool direct = false;  // the second output skips the store channels
  };
  // A skip input whose second output goes straight to its partner keeps its
  // one store for its own output.
  for (const Row& row : std::vector<Row>{{0, false, false, -1, -1},
                                         {1, false, false, 0, -1},
                                         {1, true, false, 0, -1},
                                         {1, true, true, -1, 0},
                                         {1, true, true, 0, -1, true},
                                         {2, true, true, 0, 1},
                                         {3, false, false, -1, -1}}) {
    LayerMapping m(1);
    m.skipdma_stores.assign(row.stores, store(0));
    if (row.merge_info) {
      m.merge_info = std::make_unique<MergeLayerMapInfo>();
      m.merge_info->dual_output = row.dual_output;
      m.merge_info->dual_output_direct = row.direct;
    }
    EXPECT_EQ(m.get_skipdma_store_index(), row.store_index) << row.stores << " " << row.dual_output;
    EXPECT_EQ(m.get_skipdma_store_dual_output_index(), row.dual_index) << row.stores << " " << row.dual_output;
    EXPECT_EQ(m.skipdma_store() != nullptr, row.store_index >= 0);
    EXPECT_EQ(m.skipdma_store_dual_output() != nullptr, row.dual_index >= 0);
  }
}

TEST(LayerMapping, StoreChannelNumbers) {
  ResidualPass p;
  // X[0] takes 1; the later layers count those before them needing a store.
  EXPECT_EQ(store_channel_number(p.g["C1"], p.run), 1);
  EXPECT_EQ(store_channel_number(p.g["C2"], p.run), 1);
  const auto reordered = p.g.list({"C2", "C3", "C1", "A", "C4"});
  EXPECT_EQ(store_channel_number(p.g["C1"], reordered), 3);
  EXPECT_EQ(store_channel_number(p.g["C4"], reordered), 3);
}

TEST(LayerMapping, SkipNumbersAbove255AreRefusedNotWrapped) {
  ResidualPass p;
  // C4 owns v..v+3 with v = |X| + 5: X of 247 layers reaches 255 exactly.
  LayerList sequence = p.run;
  sequence.resize(247, p.g["I"]);
  EXPECT_EQ(get_virtual_layer_index(p.g["C4"], p.run, sequence), 0xFFFEFDFCu);
  sequence.push_back(p.g["I"]);
  test::expect_error<SkipNumberOverflow>([&] { get_virtual_layer_index(p.g["C4"], p.run, sequence); },
                                         "Cannot map layer 'C4'. The hardware sequence needs skip-connection number "
                                         "256, above 255.");
}

TEST(HardwarePass, LinksToThePreviousPassAndUnmapsItsLayersWhenDestroyed) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C1");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C2");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C3");
  const auto run = g.list({"C1", "C2", "C3"});
  GraphFacts graph;
  auto first = std::make_shared<HardwarePass>(g.list({"C1", "C2"}), run,
                                              std::vector<std::vector<Component>>{{np(1)}, {np(2)}}, kDma, nullptr,
                                              graph);
  auto second = std::make_shared<HardwarePass>(g.list({"C3"}), run, std::vector<std::vector<Component>>{{np(1)}},
                                               kDma, first, graph);
  EXPECT_EQ(first->size(), 2u);
  const auto& c2 = mapping_of(g, "C2");
  const auto& c3 = mapping_of(g, "C3");
  EXPECT_FALSE(c2.outputs_to_dma);
  ASSERT_EQ(c2.output_components.size(), 1u);
  EXPECT_EQ(c2.output_components[0], c3.components);
  EXPECT_EQ(c2.output_layer_index, 3);
  EXPECT_EQ(c3.input_layer_index, 3);
  EXPECT_EQ(c3.input_components.back(), c2.components);
  EXPECT_EQ(LayerMappingReads::pass_link_index(*g["C3"]), 3);

  // A layer mapped again keeps its newer mapping when the old pass goes.
  auto again = std::make_shared<HardwarePass>(g.list({"C1"}), run, std::vector<std::vector<Component>>{{np(7)}},
                                              kDma, nullptr, graph);
  first.reset();
  second.reset();
  EXPECT_EQ(g["C2"]->mapping(), nullptr);
  EXPECT_EQ(g["C3"]->mapping(), nullptr);
  ASSERT_NE(g["C1"]->mapping(), nullptr);
  EXPECT_EQ(mapping_of(g, "C1").components->front().ident, Ident(7, 1, 0));
  again.reset();
  EXPECT_EQ(g["C1"]->mapping(), nullptr);
  test::expect_error<std::runtime_error>([&] { layer_mapping(*g["C1"]); }, "Layer 'C1' has no hardware mapping.");
}

}  // namespace
}  // namespace lumeq

namespace lumeq {
namespace {

// I -> C1 -> {C2, C3} -> K (Concatenate [C2, C3]) -> C4: C1's two consumers
// sit at the same depth, so C1 is an alternative layer.
struct AltGraph {
  AltGraph() {
    g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
    g.add(LayerType::Conv2D, testing::conv_params(8), "C1");
    g.add(LayerType::Conv2D, testing::conv_params(8), "C2");
    g.add(LayerType::Conv2D, testing::conv_params(8), "C3", {"C1"});
    g.add(LayerType::Concatenate, {}, "K", {"C2", "C3"});
    g.add(LayerType::Conv2D, testing::conv_params(8), "C4");
  }
  testing::Graph g;
};

TEST(LayerMapping, AlternativeLayerFeedsBothConsumers) {
  AltGraph a;
  const auto& g = a.g;
  const auto run = g.list({"C1", "C2", "C3", "K", "C4"});
  build_layer_mapping(
      run, run, {{np(1)}, {np(2)}, {np(3), np(4)}, {}, {np(5)}}, kDma);
  const auto& c1 = mapping_of(g, "C1");
  const auto& c2 = mapping_of(g, "C2");
  const auto& c3 = mapping_of(g, "C3");
  ASSERT_TRUE(c2.alt_info);
  ASSERT_TRUE(c3.alt_info);
  EXPECT_FALSE(c2.alt_info->alt);
  EXPECT_EQ(c2.alt_info->component_count, 3u);
  EXPECT_EQ(c2.alt_info->main_layer_index, 0);
  EXPECT_TRUE(c3.alt_info->alt);
  EXPECT_EQ(c3.alt_info->main_layer_index, c2.layer_index);
  EXPECT_EQ(c1.output_layer_index, c2.layer_index);
  // Both consumers once each: the producer-to-consumer link adds nothing.
  EXPECT_EQ(c1.output_components, (std::vector<SharedComponents>{c2.components, c3.components}));

  // The second consumer in another pass cannot be reached.
  test::expect_error<std::runtime_error>(
      [&] {
        build_layer_mapping(g.list({"C1", "C2"}), run, {{np(1)}, {np(2)}}, kDma);
      },
      "Cannot map layer 'C1'. Hardware partial reconfiguration with layers on the second branch is not supported.");
}

// I -> C1 -> C2 -> A (Add [C2, C1]) -> {C3, C4}: C3 carries out the Add and
// hands the sum to C4 as well, at the same depth, so without a store channel.
TEST(LayerMapping, DualOutputMergeNamesItsPartner) {
  Graph g;
  testing::build_short_skip(&g);
  g.add(LayerType::Conv2D, testing::conv_params(8), "C4", {"A"});
  const auto run = g.list({"C1", "C2", "A", "C3", "C4"});
  build_layer_mapping(run, run, {{np(1), store(0)}, {np(2)}, {}, {np(3), load(0)}, {np(4)}},
                                           kDma);
  const auto& merge = *mapping_of(g, "C3").merge_info;
  EXPECT_TRUE(merge.dual_output);
  EXPECT_EQ(merge.dual_output_index, mapping_of(g, "C4").layer_index);
  EXPECT_EQ(merge.dual_output_index, 4);

  test::expect_error<std::runtime_error>(
      [&] {
        build_layer_mapping(g.list({"C1", "C2", "A", "C3"}), run,
                                                 {{np(1), store(0)}, {np(2)}, {}, {np(3), load(0)}}, kDma);
      },
      "Cannot map layer 'C3'. Hardware partial reconfiguration with layers on the second branch is not supported.");
}


// C5 reads an Add of two Adds: no mappable layer produces its input.
TEST(LayerMapping, LayerWithoutMappableProducerIsRefusedByName) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  for (const char* name : {"C1", "C2", "C3", "C4"}) {
    g.add(LayerType::Conv2D, testing::conv_params(8), name, {"I"});
  }
  g.add(LayerType::Add, testing::add_params(), "A1", {"C1", "C2"});
  g.add(LayerType::Add, testing::add_params(), "A2", {"C3", "C4"});
  g.add(LayerType::Add, testing::add_params(), "A3", {"A1", "A2"});
  g.add(LayerType::Conv2D, testing::conv_params(8), "C5");
  const LayerList run = g.list({"C1", "C2", "C3", "C4", "A1", "A2", "A3", "C5"});
  test::expect_error<std::runtime_error>(
      [&] {
        build_layer_mapping(run, run, {{np(1)}, {np(2)}, {np(3)}, {np(6)}, {}, {}, {}, {np(4)}},
                                                 kDma);
      },
      "Layer 'C5' has no mappable producer.");
}

}  // namespace
}  // namespace lumeq
