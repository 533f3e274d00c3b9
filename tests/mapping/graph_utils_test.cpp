/*
 * Checks the graph queries of mapping/graph_utils against small hand-built layer graphs: layer
 * depths and depth sorting, the two branches below a split, layer roles and DMA needs, walks to
 * neighbouring mappable layers, and grouping of layers to map together. Most tests share the skip
 * graph from testing::build_skip_graph through the SkipGraph fixture; the others build their own
 * graph with Graph::add, chained as their comments draw. The GraphFacts test expects the overloads
 * that take kept facts to give the same answers as the plain ones, while holding the computed
 * depths.
 */
#include "mapping/graph_utils.h"

#include <gtest/gtest.h>

#include "layer_graph.h"

namespace lumeq {
namespace {

using testing::Graph;

// Writes "<null>" for empty pointers, so a mismatch prints a readable list instead of
// dereferencing null.
std::vector<std::string> names(const LayerList& layers) {
  std::vector<std::string> result;
  for (const auto& layer : layers) {
    result.push_back(layer ? layer->get_name() : "<null>");
  }
  return result;
}

// Single-layer form of names, for outbound lists and branch fronts that may hold null.
std::string name(const std::shared_ptr<Layer>& layer) { return layer ? layer->get_name() : "<null>"; }

// I -> C1 -> C2 -> C3 -> A (Add [C3, C1]) -> C4 -> F.
class SkipGraph : public ::testing::Test {
 protected:
  // gtest builds a fresh fixture for each test, so memos and mappings never carry over between
  // tests.
  SkipGraph() { testing::build_skip_graph(&g); }
  // Keeps the order of the names given; the sort and walk tests depend on that input order.
  LayerList list(const std::vector<std::string>& layer_names) const { return g.list(layer_names); }
  Graph g;
};

TEST_F(SkipGraph, DepthsCountLayersThatAreNotMergeType) {
  DepthMemo memo;
  // Merge layers add nothing: A sits at C3's depth 4, and C4 then continues at 5 and F at 6.
  const std::vector<std::pair<std::string, unsigned>> expected = {{"I", 1},  {"C1", 2}, {"C2", 3}, {"C3", 4},
                                                                  {"A", 4},  {"C4", 5}, {"F", 6}};
  for (const auto& row : expected) {
    EXPECT_EQ(get_layer_depth(g[row.first], &memo), row.second) << row.first;
  }
  // Stays 0 even after I's depth was asked for first in the loop above.
  EXPECT_EQ(memo.count(g["I"]), 0u);  // inputs are never memoised
  EXPECT_EQ(memo.at(g["A"]), 4u);
  // A null layer has depth 0 rather than failing.
  EXPECT_EQ(get_layer_depth(nullptr, &memo), 0u);

  LayerList layers = list({"C2", "I", "C1"});
  sort_by_depth(&layers);
  EXPECT_EQ(names(layers), (std::vector<std::string>{"I", "C1", "C2"}));
  // A and C3 both have depth 4; the expected C1, A, C3 keeps A ahead of C3 as in the input.
  LayerList ties = list({"A", "C3", "C1"});
  sort_by_depth(&ties);
  EXPECT_EQ(names(ties), (std::vector<std::string>{"C1", "A", "C3"}));
  LayerList empty;
  sort_by_depth(&empty);
  EXPECT_TRUE(empty.empty());
}

TEST_F(SkipGraph, KeptFactsGiveTheSameAnswersAndHoldTheDepths) {
  GraphFacts graph;
  for (const auto& row : std::vector<std::pair<std::string, unsigned>>{{"I", 1}, {"A", 4}, {"C4", 5}, {"F", 6}}) {
    EXPECT_EQ(get_layer_depth(g[row.first], graph.depths()), row.second) << row.first;
  }
  // C2 was never asked for, yet its depth is kept, because computing A's depth walked through it.
  EXPECT_EQ(graph.depths()->at(g["C2"]), 3u);
  EXPECT_EQ(graph.depths()->count(g["I"]), 0u);
  LayerList ties = list({"A", "C3", "C1", "I"});
  sort_by_depth(&ties, graph);
  // I, at depth 1, moves to the front; the two depth-4 layers again keep their input order.
  EXPECT_EQ(names(ties), (std::vector<std::string>{"I", "C1", "A", "C3"}));
  EXPECT_EQ(names(get_skipconnect_branch(g["C1"], graph).first),
            (std::vector<std::string>{"C2", "C3", "A", "C4", "F"}));
  EXPECT_EQ(previous_mappable_layer(g["C4"], graph), g["C3"]);
}

TEST_F(SkipGraph, LowestCommonLayer) {
  // The lists share no layer, so there is no common one.
  EXPECT_EQ(lowest_common_layer(list({"C2", "C3"}), list({"F"})), nullptr);
  // Both lists hold A and C4, in opposite orders; A comes back either way.
  EXPECT_EQ(lowest_common_layer(list({"A", "C4"}), list({"C4", "A"})), g["A"]);
  EXPECT_EQ(lowest_common_layer({}, list({"A"})), nullptr);
}

TEST(SkipConnectBranch, MainBranchIsTheLongerWhateverTheOutboundOrder) {
  for (bool reversed : {false, true}) {
    Graph g;
    testing::build_skip_graph(&g, reversed);
    SCOPED_TRACE(reversed ? "outbound [A, C2]" : "outbound [C2, A]");
    // Confirms the flag really swapped C1's outbound order, or the loop would test one case twice.
    ASSERT_EQ(name(g["C1"]->outbound_layers()[0]), reversed ? "A" : "C2");
    const auto branches = get_skipconnect_branch(g["C1"]);
    // The main branch is the path through C2 down to F; the skip branch starts at the Add.
    EXPECT_EQ(names(branches.first), (std::vector<std::string>{"C2", "C3", "A", "C4", "F"}));
    EXPECT_EQ(names(branches.second), (std::vector<std::string>{"A", "C4", "F"}));
  }
  Graph g;
  testing::build_skip_graph(&g);
  const auto leaf = get_skipconnect_branch(g["F"]);
  // F has no consumers, so both branches are empty.
  EXPECT_TRUE(leaf.first.empty());
  EXPECT_TRUE(leaf.second.empty());
}

TEST_F(SkipGraph, Roles) {
  struct Row {
    std::string layer;
    bool split, merge, dual, skip, load, store;
  };
  // C1 opens the skip, so it needs the store DMA; C4, the first mappable layer after A, carries
  // the merge and the load DMA, while A itself has no role.
  const std::vector<Row> rows = {
      {"C1", true, false, false, true, false, true},   {"C2", false, false, false, false, false, false},
      {"C3", false, false, false, false, false, false}, {"A", false, false, false, false, false, false},
      {"C4", false, true, false, false, true, false},   {"F", false, false, false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layer);
    const auto layer = g[row.layer];
    EXPECT_EQ(is_split_layer(layer), row.split);
    EXPECT_EQ(is_merge(layer), row.merge);
    EXPECT_EQ(is_dual_output_layer(layer), row.dual);
    EXPECT_FALSE(is_dual_output_to_store_dma(layer));
    EXPECT_EQ(is_skip_layer(layer), row.skip);
    EXPECT_EQ(layer_need_load_dma(layer), row.load);
    EXPECT_EQ(layer_need_store_dma(layer), row.store);
  }
  DepthMemo memo;
  EXPECT_FALSE(is_alt_layer(g["C1"], &memo));  // consumers at depths 3 and 5
}

TEST_F(SkipGraph, MappableLayerWalks) {
  // A is not mappable, so the walk moves on to its consumer C4; a mappable layer resolves to
  // itself.
  EXPECT_EQ(get_mappable_layer(g["A"]), g["C4"]);
  EXPECT_EQ(get_mappable_layer(g["C2"]), g["C2"]);

  EXPECT_EQ(previous_mappable_layer(g["C4"]), g["C3"]);  // the deeper of C3 and C1
  EXPECT_EQ(previous_mappable_layer(g["C2"]), g["C1"]);
  EXPECT_EQ(previous_mappable_layer(g["C1"]), g["I"]);
  EXPECT_EQ(previous_mappable_layer(g["I"]), nullptr);
  EXPECT_EQ(next_mappable_layer(g["C3"]), g["C4"]);
  EXPECT_EQ(next_mappable_layer(g["C1"]), g["C2"]);
  // F is the last layer, so there is no next one.
  EXPECT_EQ(next_mappable_layer(g["F"]), nullptr);

  EXPECT_EQ(first_mappable_layer(list({"I", "C1", "C2"})), g["C1"]);
  EXPECT_EQ(last_mappable_layer(list({"C1", "C2", "C3", "A"})), g["C3"]);
  EXPECT_EQ(first_mappable_layer(list({"I", "A"})), nullptr);
  EXPECT_EQ(last_mappable_layer(list({"I", "A"})), nullptr);
  EXPECT_EQ(first_mappable_layer({}), nullptr);
  // F comes back although C4 is last in the list: F is the deeper layer, at depth 6 against 5.
  EXPECT_EQ(last_mappable_layer(list({"F", "C4"})), g["F"]);
}

TEST_F(SkipGraph, GroupsAndBranchCounts) {
  struct Row {
    std::vector<std::string> layers;
    std::vector<std::string> group;
    size_t branches;
  };
  const std::vector<Row> rows = {
      {{"C1", "C2", "C3", "A", "C4", "F"}, {"C1", "C2", "C3", "A", "C4"}, 0},
      {{"C2", "C3", "A", "C4", "F"}, {"C2"}, size_t(0) - 1},  // takes in one branch more than it opened
      {{"C1", "C2"}, {"C1", "C2"}, 2},
      {{"C4"}, {"C4"}, 1},
      {{"I", "C1", "C2", "C3", "A", "C4", "F"}, {"I"}, 0},
      {{}, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.layers));
    EXPECT_EQ(names(get_layers_to_map_together(list(row.layers))), row.group);
    EXPECT_EQ(get_out_branches_count(list(row.layers)), row.branches);
  }
}

// I -> C1 -> {C2a, C2b, [C2c]} -> A (Add) -> C3: consumers at equal depths.
TEST(AlternativeLayer, TwoConsumersAtEqualDepthButNeverThree) {
  for (bool three : {false, true}) {
    SCOPED_TRACE(three ? "three consumers" : "two consumers");
    Graph g;
    g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
    g.add(LayerType::Conv2D, testing::conv_params(8), "C1");
    g.add(LayerType::Conv2D, testing::conv_params(8), "C2a", {"C1"});
    g.add(LayerType::Conv2D, testing::conv_params(8), "C2b", {"C1"});
    if (three) {
      g.add(LayerType::Conv2D, testing::conv_params(8), "C2c", {"C1"});
    }
    g.add(LayerType::Add, testing::add_params(), "A", {"C2a", "C2b"});
    g.add(LayerType::Conv2D, testing::conv_params(8), "C3");
    DepthMemo memo;
    // Two consumers at equal depth make C1 an alternative layer; a third one makes it not.
    EXPECT_EQ(is_alt_layer(g["C1"], &memo), !three);
    const auto branches = get_skipconnect_branch(g["C1"]);
    // With equal depths the first consumer starts the main branch; a third consumer leaves no
    // second branch.
    EXPECT_EQ(names(branches.first), (std::vector<std::string>{"C2a", "A", "C3"}));
    EXPECT_EQ(branches.second.empty(), three);
  }
}

// I -> C1 -> C2 -> A1 (Add [C2, C1]) -> C3 -> C5 -> A2 (Add [C5, A1]) -> C6:
// A1 feeds C3 and A2, whose mappable layers lie at depths 4 and 6.
TEST(DualOutput, SecondStoreOnlyForConsumersAtDifferentDepths) {
  for (bool deeper : {true, false}) {
    SCOPED_TRACE(deeper ? "consumers at depths 4 and 6" : "consumers at depth 4");
    Graph g;
    g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
    g.add(LayerType::Conv2D, testing::conv_params(8), "C1");
    g.add(LayerType::Conv2D, testing::conv_params(8), "C2");
    g.add(LayerType::Add, testing::add_params(), "A1", {"C2", "C1"});
    g.add(LayerType::Conv2D, testing::conv_params(8), "C3");
    if (deeper) {
      g.add(LayerType::Conv2D, testing::conv_params(8), "C5");
      g.add(LayerType::Add, testing::add_params(), "A2", {"C5", "A1"});
      g.add(LayerType::Conv2D, testing::conv_params(8), "C6");
    } else {
      g.add(LayerType::Conv2D, testing::conv_params(8), "C4", {"A1"});
    }
    const auto c3 = g["C3"];
    // C3 is the first mappable layer after A1, so it takes the merge and, as A1 has a second
    // consumer, the dual output.
    EXPECT_TRUE(is_merge(c3));
    EXPECT_TRUE(is_dual_output_layer(c3));
    // A second store is needed only when A1's other consumer resolves deeper, to C6 at depth 6,
    // than C3 at depth 4.
    EXPECT_EQ(is_dual_output_to_store_dma(c3), deeper);
    EXPECT_EQ(layer_need_store_dma(c3), deeper);
    EXPECT_TRUE(layer_need_load_dma(c3));
    if (deeper) {
      EXPECT_TRUE(is_merge(g["C6"]));
      EXPECT_EQ(get_mappable_layer(g["A2"]), g["C6"]);
      EXPECT_EQ(previous_mappable_layer(g["C6"]), g["C5"]);
    } else {
      EXPECT_FALSE(is_merge(g["C4"]));  // A1's first branch runs through C3
      EXPECT_EQ(previous_mappable_layer(g["C4"]), c3);
    }
  }
}

// I -> C1 -> {C2, C3a}; C2 -> C2b -> A (Add [C2b, C3a]) -> C4: of two
// candidates at one depth, the one on the longer branch comes first.
TEST(MappableWalks, LongerBranchWinsAmongEqualDepths) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C1");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C2");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C3a", {"C1"});
  g.add(LayerType::Conv2D, testing::conv_params(8), "C2b", {"C2"});
  g.add(LayerType::Add, testing::add_params(), "A", {"C2b", "C3a"});
  g.add(LayerType::Conv2D, testing::conv_params(8), "C4");

  // C2 and C3a are both at depth 3; C2 wins in either input order, since its branch runs on
  // through C2b.
  EXPECT_EQ(first_mappable_layer(g.list({"C3a", "C2"})), g["C2"]);
  EXPECT_EQ(first_mappable_layer(g.list({"C2", "C3a"})), g["C2"]);
  EXPECT_EQ(last_mappable_layer(g.list({"C2", "C3a"})), g["C2"]);
  EXPECT_EQ(next_mappable_layer(g["C1"]), g["C2"]);
  // C3a feeds the Add directly, so it counts as the skip layer; C1, the split, does not.
  EXPECT_TRUE(is_skip_layer(g["C3a"]));
  EXPECT_FALSE(is_skip_layer(g["C1"]));
  EXPECT_EQ(get_mappable_layer(g["A"]), g["C4"]);
}

// I -> C0 -> 40 residual blocks (Ca -> Cb -> A, Add [Cb, block input]): the
// branches below each Add are met along every path into it, so the queries
// must not follow them again for each path.
TEST(DeepResidualGraph, QueriesStayFast) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(4, 4, 4), "I");
  std::string previous = g.add(LayerType::Conv2D, testing::conv_params(4, 1), "C0")->get_name();
  const int blocks = 40;
  for (int k = 0; k < blocks; ++k) {
    const std::string n = std::to_string(k);
    g.add(LayerType::Conv2D, testing::conv_params(4, 1), "Ca" + n, {previous});
    g.add(LayerType::Conv2D, testing::conv_params(4, 1), "Cb" + n);
    previous = g.add(LayerType::Add, testing::add_params(), "A" + n, {"Cb" + n, previous})->get_name();
  }
  g.add(LayerType::Conv2D, testing::conv_params(4, 1), "End");
  const auto branches = get_skipconnect_branch(g["C0"]);
  // Each block adds Ca, Cb and A to the main branch, and End adds one: 3 × 40 + 1 = 121.
  EXPECT_EQ(branches.first.size(), size_t(3 * blocks + 1));
  // The skip from C0 goes straight to the first Add.
  EXPECT_EQ(name(branches.second.front()), "A0");
  const auto& layers = g.model().get_layers();
  // The whole model list goes in, input included; the input is not mappable, so C0 comes first.
  EXPECT_EQ(first_mappable_layer(layers), g["C0"]);
  EXPECT_EQ(last_mappable_layer(layers), g["End"]);
  size_t stores = 0;
  for (const auto& layer : layers) {
    stores += layer_need_store_dma(layer) ? 1 : 0;
  }
  // C0, and every Ca that carries out the Add before it, wait for the next Add.
  EXPECT_EQ(stores, size_t(blocks));
  // Ca1 follows A0, which is not mappable, so Ca1 takes A0's merge.
  EXPECT_TRUE(is_merge(g["Ca1"]));
}

}  // namespace
}  // namespace lumeq
