/*
 * Checks which skip-DMA components request_skipdma appends to a layer's list for the requested
 * types, and what request_skipdma_store and request_skipdma_load return when called alone.
 */
#include "mapping/skipdma_request.h"

#include <gtest/gtest.h>

#include "layer_graph.h"
#include "mapping/graph_utils.h"
#include "printers.h"

namespace lumeq {
namespace {

// Each appended component must have a default ident, no NP part and default memory information, so
// only the types differ between rows.
std::vector<hw::Type> types_of(const std::vector<hw::Component>& components) {
  std::vector<hw::Type> types;
  for (const auto& c : components) {
    types.push_back(c.type);
    EXPECT_EQ(c.ident, hw::Ident());
    EXPECT_FALSE(c.np_part.has_value());
    EXPECT_EQ(c.mem_info, MemoryInfo());
  }
  return types;
}

using T = hw::Type;

TEST(SkipDmaRequest, StoresPerRoleAndOneLoad) {
  // I -> B (BufferTempConv) -> C -> A (Add [C, B]) -> D: B keeps a buffer
  // and is a skip layer.
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(1, 1, 8), "I");
  g.add(LayerType::BufferTempConv, testing::temporal_params(8, 4), "B");
  g.add(LayerType::BufferTempConv, testing::temporal_params(8, 4), "C");
  g.add(LayerType::Add, testing::add_params(), "A", {"C", "B"});
  g.add(LayerType::Conv2D, testing::conv_params(8, 1), "D");
  const auto plain = g.add(LayerType::Conv2D, testing::conv_params(8, 1), "E");

  struct Row {
    std::string layer;
    std::vector<T> types;
    std::vector<T> appended;
  };
  // B, a buffering layer that the Add reads, gets two stores for one requested store. E gets only
  // its load, so its store request is dropped, and a request with no skip-DMA types appends
  // nothing.
  const std::vector<Row> rows = {
      {"B", {T::TNP_B, T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD}, {T::SKIP_DMA_STORE, T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD}},
      {"E", {T::CNP1, T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD}, {T::SKIP_DMA_LOAD}},
      {"E", {T::CNP1}, {}},
      {"E", {}, {}},
      {"D", {T::CNP1, T::SKIP_DMA_LOAD}, {T::SKIP_DMA_LOAD}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layer);
    // The seeded component is erased after the call, so only appended components are compared;
    // each row gets a fresh GraphFacts.
    std::vector<hw::Component> components(1, hw::Component(T::CNP1, hw::Ident(1, 1, 0)));
    GraphFacts graph;
    request_skipdma(&components, row.types, g[row.layer], graph);
    components.erase(components.begin());
    EXPECT_EQ(types_of(components), row.appended);
  }
  GraphFacts graph;
  EXPECT_EQ(types_of(request_skipdma_store(g["C"], graph)), (std::vector<T>{T::SKIP_DMA_STORE}));  // its buffer only
  EXPECT_EQ(types_of(request_skipdma_load()), (std::vector<T>{T::SKIP_DMA_LOAD}));
}

}  // namespace
}  // namespace lumeq
