// The record operations that read a layer's own mapping.
#include "v2/mapped_records.h"

#include <gtest/gtest.h>

#include "mapping/layer_graph.h"
#include "mapping/layer_mapping.h"
#include "v2/v2_test_util.h"

namespace lumeq {
namespace v2 {
namespace {

using v2_test::np;

TEST(MappedRecords, PartialReconfigurationReadsTheNextLayersMapping) {
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(10, 6, 4), "I");
  const auto next = g.add(LayerType::DepthwiseConv2D, testing::depthwise_params(), "D");
  const NpSpace input(2, 1, Shape{10, 6, 4});
  const hw::Component k(hw::Type::CNP2, hw::Ident(2, 1, 0), hw::NpPart{2, 2, input, input, true});
  auto mapping = std::make_shared<LayerMapping>(1);
  *mapping->components = {k, np(2, 1, 1)};
  mapping->input_components = {std::make_shared<ComponentList>(ComponentList{np(1, 1, 0), np(3, 1, 0)})};
  mapping->input_layer_index = 6;
  set_layer_mapping(*next, mapping);

  NpRegisters regs(64, 0);
  update_partial_reconfig_regs(&regs, *next, k, true);
  EXPECT_EQ(v2_test::bits(regs[32], 24, 8), 6u);  // the link the next layer's input carries
  EXPECT_EQ(regs[34], 0x000A0006u);                // the 10 x 6 input partition
  EXPECT_EQ(regs[35], 0x00488003u);                // S = 3, R = 72, separable
  EXPECT_EQ(regs[41] & 0xFFFFu, 0x0301u);          // sources on columns 1 to 3

  const auto unmapped = g.add(LayerType::Conv2D, testing::conv_params(4), "C");
  v2_test::expect_error<std::runtime_error>([&] { update_partial_reconfig_regs(&regs, *unmapped, k, true); },
                                            "Layer 'C' has no hardware mapping.");
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
