/*
 * Exercises the NP mesh-routing formatters, the LayerMappingView accessors, view_of and
 * update_partial_reconfig_regs, checking register words against exact values. Register tests start
 * from blank, a zeroed 64-word image. Some tests pre-set bits to show which ones a formatter
 * clears or keeps. view_of is given a record type with the mapping's member names, each field set
 * to a distinct value so its place in the view can be told apart. Field overflows are matched
 * against overflow_message(value, bits).
 */
#include "v2/mesh_routing.h"

#include <gtest/gtest.h>

#include "mapping/layer_graph.h"
#include "v2/np_registers.h"
#include "v2/v2_test_util.h"

namespace lumeq {
namespace v2 {
namespace {

using v2_test::at;
using v2_test::bits;
using v2_test::expect_error;
using v2_test::np;
using v2_test::overflow_message;

// Sixty-four zero words, the size of an NP register image.
NpRegisters blank() { return NpRegisters(64, 0); }

// Puts alt before index, as the formatter's parameter order requires, and always passes true as
// the last argument; p2p_in and p2p_out select the single-NP point-to-point modes.
void route(NpRegisters* regs, const std::vector<hw::Component>& sources, const std::vector<hw::Component>& own,
           const std::vector<hw::Component>& destinations, uint8_t index, bool p2p_in = false, bool p2p_out = false,
           const AltLayerView* alt = nullptr) {
  format_mesh_registers_set_output_to_NPs(regs, sources, own, destinations, alt, index, p2p_in, p2p_out, true);
}

TEST(MeshRouting, PointToPointOutput) {
  NpRegisters regs = blank();
  regs[44] = 0x00F70002;  // bits 1, 16..18 and 20..23: cleared
  // Two sources, one own NP and a single destination, with P2P OUT on and layer index 7; P2P OUT
  // accepts only one destination, as the Refusals test shows.
  route(&regs, {np(1, 1, 0), np(4, 1, 0)}, {np(2, 1, 0)}, {np(2, 3, 1)}, 7, false, true);
  EXPECT_EQ(regs[44], 0xFF08000Du);
  EXPECT_EQ(regs[45], 0x07200203u);
  EXPECT_EQ(regs[46], 0x00000401u);
  EXPECT_EQ(regs[47], 0x00000202u);
}

TEST(MeshRouting, PointToPointInput) {
  NpRegisters regs = blank();
  regs[46] = 0x80000000;  // bit 31: cleared
  // P2P IN with exactly one source, which that mode requires.
  route(&regs, {np(3, 1, 3)}, {np(2, 1, 0)}, {np(5, 1, 0)}, 2, true);
  EXPECT_EQ(regs[46], 0x00800301u);
}

TEST(MeshRouting, ColumnRanges) {
  struct Case {
    std::vector<hw::Component> own, destinations;
    uint32_t word45_low, word47_low;
  };
  // Only the low halves of words 45 and 47 are compared, so each case checks just the column
  // encoding; the second and third cases use an HRC and a SKIP_DMA_STORE destination in place of
  // an NP.
  const Case cases[] = {
      {{np(1, 1, 0), np(3, 2, 0)}, {np(4, 1, 0), np(2, 1, 0), np(7, 2, 0)}, 0x0702, 0x0701},
      {{np(3, 1, 0)}, {at(9, 9, 2, hw::Type::HRC)}, 0x0101, 0x0301},
      {{np(3, 1, 0)}, {at(6, 1, 0, hw::Type::SKIP_DMA_STORE, 2)}, 0x0606, 0x0603},
  };
  for (const Case& c : cases) {
    NpRegisters regs = blank();
    route(&regs, {np(1, 1, 0)}, c.own, c.destinations, 2);
    EXPECT_EQ(bits(regs[45], 0, 16), c.word45_low);
    EXPECT_EQ(bits(regs[47], 0, 16), c.word47_low);
  }
}

TEST(MeshRouting, TnpBDestinationReceivesOnItsFirstIndex) {
  NpRegisters regs = blank();
  route(&regs, {np(1, 1, 0)}, {np(1, 1, 0)}, {np(2, 1, 0, 0, 1, NpSpace(0, 0, Shape{1, 1, 1}), hw::Type::TNP_B)}, 5);
  // A TNP_B destination receives on its first index, so index 5 shows up as 4 in the top byte of
  // word 45.
  EXPECT_EQ(bits(regs[45], 24, 8), 4u);
  // With index 0 the same subtraction wraps to 4294967295 in an unsigned 32-bit value, which
  // overflows the 8-bit field.
  expect_error<std::runtime_error>(
      [&] {
        route(&regs, {np(1, 1, 0)}, {np(1, 1, 0)}, {np(2, 1, 0, 0, 1, NpSpace(), hw::Type::TNP_B)}, 0);
      },
      overflow_message(4294967295u, 8));
}

TEST(MeshRouting, AlternateLayer) {
  NpRegisters regs = blank();
  AltLayerView alt{1, 6, 4};
  // Passing an AltLayerView sets bit 19 of word 46 and fills word 52.
  route(&regs, {np(1, 1, 0)}, {np(2, 1, 0)}, {np(3, 1, 0)}, 2, false, false, &alt);
  EXPECT_EQ(bits(regs[46], 19, 1), 1u);
  EXPECT_EQ(regs[52], 0x06040010u);
  // A component count of 256 no longer fits the 8-bit field it is written to.
  alt.component_count = 256;
  expect_error<std::runtime_error>(
      [&] { route(&regs, {np(1, 1, 0)}, {np(2, 1, 0)}, {np(3, 1, 0)}, 2, false, false, &alt); },
      overflow_message(256, 8));
}

TEST(MeshRouting, Refusals) {
  NpRegisters regs = blank();
  const auto one = std::vector<hw::Component>{np(1, 1, 0)};
  const auto two = std::vector<hw::Component>{np(1, 1, 0), np(2, 1, 0)};
  // P2P OUT is refused with two destinations, and P2P IN with two sources.
  expect_error<std::runtime_error>([&] { route(&regs, one, one, two, 1, false, true); },
                                   "Cannot use P2P OUT mode for multiple NPs.");
  expect_error<std::runtime_error>([&] { route(&regs, two, one, one, 1, true); },
                                   "Cannot use P2P IN mode for multiple NPs.");
  // An NP id of 4 is reported as the value 16 overflowing a 4-bit field.
  expect_error<std::runtime_error>([&] { route(&regs, one, one, {np(2, 1, 4)}, 1, false, true); },
                                   overflow_message(16, 4));
  // An empty destination list is rejected as an invalid argument.
  EXPECT_THROW(route(&regs, {np(1, 1, 0)}, {np(1, 1, 0)}, {}, 1), std::invalid_argument);
}

TEST(MeshRouting, ConfigurationDmaAndSpikeInput) {
  NpRegisters regs = blank();
  regs[49] = 0xFFF00000;  // bits 20..31 kept
  format_mesh_cfg_dma_reg(&regs, hw::Ident(5, 0, 2));
  EXPECT_EQ(regs[49], 0xFFF40500u);
  // Starting from the zeroed word 2, set_ib_spikes leaves it at 0x80.
  set_ib_spikes(&regs);
  EXPECT_EQ(regs[2], 0x80u);
}

TEST(LayerMappingView, SourcesDestinationsAndSkipDmaComponents) {
  LayerMappingView view;
  view.inbound_components = {{np(1, 1, 0)}, {np(2, 1, 0)}};
  view.outbound_components = {{np(5, 1, 0)}};
  view.skipdma_loads = {at(8, 1, 0, hw::Type::SKIP_DMA_LOAD, 1)};
  view.skipdma_stores = {at(8, 1, 1, hw::Type::SKIP_DMA_STORE, 3)};
  // Encodes each component as col * 10 + id, so 81 is column 8, id 1.
  const auto cols = [](const std::vector<hw::Component>& list) {
    std::vector<int> out;
    for (const auto& c : list) out.push_back(c.ident.col * 10 + c.ident.id);
    return out;
  };
  // sources() lists the inbound components in order, then the skip-DMA loads; destinations() lists
  // the outbound components, then the skip-DMA stores.
  EXPECT_EQ(cols(view.sources()), (std::vector<int>{10, 20, 80}));
  EXPECT_EQ(cols(view.destinations()), (std::vector<int>{50, 81}));
  // With store_as_source the store moves from the end of destinations() to the end of sources().
  view.store_as_source = true;
  EXPECT_EQ(cols(view.sources()), (std::vector<int>{10, 20, 80, 81}));
  EXPECT_EQ(cols(view.destinations()), (std::vector<int>{50}));

  // Store and dual-output store by count and dual-output flag.
  EXPECT_EQ(view.skipdma_store(), &view.skipdma_stores[0]);
  EXPECT_EQ(view.skipdma_store_dual_output(), nullptr);
  // With a dual output and a single store, that store serves the dual output, and the layer's own
  // output gets none.
  view.merge = MergeView{true, 2, true, 3, false};
  EXPECT_EQ(view.skipdma_store(), nullptr);
  EXPECT_EQ(view.skipdma_store_dual_output(), &view.skipdma_stores[0]);
  // A second output sent straight to its consumers leaves the one store to
  // the layer's own output.
  view.merge->dual_output_direct = true;
  EXPECT_EQ(view.skipdma_store(), &view.skipdma_stores[0]);
  EXPECT_EQ(view.skipdma_store_dual_output(), nullptr);
  view.merge->dual_output_direct = false;
  // With two stores, the first serves the layer's own output and the second the dual output.
  view.skipdma_stores.push_back(at(8, 1, 2, hw::Type::SKIP_DMA_STORE, 4));
  EXPECT_EQ(view.skipdma_store(), &view.skipdma_stores[0]);
  EXPECT_EQ(view.skipdma_store_dual_output(), &view.skipdma_stores[1]);
  EXPECT_EQ(view.skipdma_load(), &view.skipdma_loads[0]);
  // skipdma_load() gives the first load, or nullptr once there are none.
  view.skipdma_loads.clear();
  EXPECT_EQ(view.skipdma_load(), nullptr);
}

// A stand-in of the hardware mapping's record, with its member names.
struct FakeLayerMapping {
  struct Merge {
    bool is_add = true;
    uint32_t layer_index = 9;
    bool dual_output = true;
    uint8_t dual_output_index = 4;
    bool not_first = true;
    std::shared_ptr<const Dense> a_shift = v2_test::tensor<int8_t>(TensorType::int8, Shape{2}, {1, 2});
    std::shared_ptr<const Dense> b_shift;
    std::shared_ptr<const Dense> output_shift = a_shift;
    bool dual_output_direct = true;
  };
  struct Alt {
    bool alt = true;
    uint32_t component_count = 5;
    uint8_t main_layer_index = 2;
  };
  struct Store {
    uint8_t depth = 3, output_redirected = 1, channel = 5;
  };
  struct Load {
    uint8_t layer_index = 6, depth = 2, channel = 5;
    uint32_t channel_offset = 32;
  };
  using List = std::shared_ptr<std::vector<hw::Component>>;
  // Member names follow the mapping record that view_of reads, and the values are distinct so the
  // test can tell which view field each one lands in.
  List components = std::make_shared<std::vector<hw::Component>>(std::vector<hw::Component>{np(2, 1, 0)});
  // These become the view's layer_index, destination_index and pass_link_index, in that order.
  uint8_t layer_index = 7, output_layer_index = 8, input_layer_index = 3;
  std::unique_ptr<Merge> merge_info = std::make_unique<Merge>();
  std::unique_ptr<Store> skipdma_store_info = std::make_unique<Store>();
  // Left null, so the view's dual_output_store_info stays empty.
  std::unique_ptr<Store> skipdma_store_dual_output_info;
  std::unique_ptr<Load> skipdma_load_info = std::make_unique<Load>();
  std::unique_ptr<Alt> alt_info = std::make_unique<Alt>();
  std::unique_ptr<uint32_t> sram_output_offset = std::make_unique<uint32_t>(16);
  bool tnp_b_skipdma = true;
  bool sources_p2p = false, destinations_p2p = false;
  std::vector<List> input_components = {components};
  // The first output list is a null pointer, and it becomes an empty list in the view.
  std::vector<List> output_components = {List(), components};
  std::vector<hw::Component> skipdma_stores = {at(9, 1, 0, hw::Type::SKIP_DMA_STORE, 5)};
  std::vector<hw::Component> skipdma_loads = {at(9, 1, 1, hw::Type::SKIP_DMA_LOAD, 6)};
};

TEST(LayerMappingView, FromTheMappingRecord) {
  const LayerMappingView v = view_of(FakeLayerMapping());
  EXPECT_EQ(v.components.size(), 1u);
  EXPECT_EQ(v.layer_index, 7);
  EXPECT_EQ(v.destination_index, 8);
  EXPECT_EQ(v.pass_link_index, 3);
  ASSERT_TRUE(v.merge && v.alt && v.store_info && v.load_info && v.start_neuron_offset);
  EXPECT_EQ(v.merge->merge_index, 9u);
  EXPECT_EQ(v.merge->dual_output_index, 4);
  EXPECT_TRUE(v.merge->dual_output_direct);
  EXPECT_TRUE(v.merge->not_first);
  EXPECT_TRUE(v.merge->a_shift && v.merge->output_shift && !v.merge->b_shift);
  // alt being true becomes second_of_pair 1, and main_layer_index becomes partner_index.
  EXPECT_EQ(v.alt->second_of_pair, 1);
  EXPECT_EQ(v.alt->component_count, 5u);
  EXPECT_EQ(v.alt->partner_index, 2);
  EXPECT_EQ(v.store_info->channel_key, 5);
  EXPECT_FALSE(v.dual_output_store_info);
  // The load's layer_index becomes source_index, and sram_output_offset becomes
  // start_neuron_offset.
  EXPECT_EQ(v.load_info->source_index, 6);
  EXPECT_EQ(v.load_info->channel_offset, 32u);
  EXPECT_EQ(*v.start_neuron_offset, 16);
  EXPECT_TRUE(v.store_as_source);
  EXPECT_EQ(v.outbound_components.size(), 2u);
  EXPECT_TRUE(v.outbound_components[0].empty());
  EXPECT_EQ(v.sources().size(), 3u);  // inbound NP, load, store
}

using testing::Graph;
using testing::Params;

// The next layer's mapping: sources on columns 1 and 3, two components.
LayerMappingView next_mapping(uint8_t pass_link) {
  LayerMappingView view;
  view.components = {np(2, 1, 0), np(2, 1, 1)};
  view.inbound_components = {{np(1, 1, 0), np(3, 1, 0)}};
  // pass_link is carried into the partial-reconfiguration words as the next layer's input link;
  // for example, 6 ends up in the top byte of word 32.
  view.pass_link_index = pass_link;
  return view;
}

TEST(PartialReconfiguration, DepthwiseNextLayerOnPartOfTheChannels) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(10, 6, 4), "I");
  auto next = g.add(LayerType::DepthwiseConv2D, testing::depthwise_params(), "D");
  const NpSpace input(2, 1, Shape{10, 6, 4});
  const hw::Component k(hw::Type::CNP2, hw::Ident(2, 1, 0), hw::NpPart{2, 2, input, input, true});
  NpRegisters regs = blank();
  regs[32] = 0x4A;  // bit 1, 3 and 6: cleared
  // The last argument is the padding kind, which only the fully connected test varies.
  update_partial_reconfig_regs(&regs, *next, next_mapping(6), k, true, 0);
  // The top byte 0x06 is the pass link given to next_mapping.
  EXPECT_EQ(regs[32], 0x06000435u);
  EXPECT_EQ(regs[33], 0x00020001u);
  // Width 10 and height 6 of the input part, one per half-word.
  EXPECT_EQ(regs[34], 0x000A0006u);
  EXPECT_EQ(regs[35], 0x00488003u);  // S = 3, R = 72, separable
  EXPECT_EQ(regs[41], 0x02000301u);
  EXPECT_EQ(regs[42], 0x00020002u);
  EXPECT_EQ(regs[44], 0x00008000u);
  EXPECT_EQ(regs[40], 0u);
}

TEST(PartialReconfiguration, ConvolutionAfterMaxPoolingWithoutActivation) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  Params pooled = testing::conv_params(8, 3, 1, 2);
  pooled["activation"] = 0;
  g.add(LayerType::Conv2D, pooled, "C1");
  auto next = g.add(LayerType::Conv2D, testing::conv_params(8), "C2");
  const NpSpace input(0, 0, Shape{4, 4, 8});
  const hw::Component k(hw::Type::CNP2, hw::Ident(2, 1, 0), hw::NpPart{0, 8, input, input, true});
  // A non-Add merge on the mapping is what adds the merge and concatenate flags to word 32.
  LayerMappingView mapping = next_mapping(1);
  mapping.merge = MergeView{false, 2, false, 0, false};
  NpRegisters regs = blank();
  update_partial_reconfig_regs(&regs, *next, mapping, k, false, 0);
  EXPECT_EQ(regs[32], 0x0100087Du);  // max pooling, merge, concatenate
  EXPECT_EQ(regs[40], 32u);          // ceil(4 x 8 x 8 / 32) x 4
  EXPECT_EQ(regs[35], 0x00040008u);  // S = 8, R = 4
  EXPECT_EQ(regs[42], 0u);
}

TEST(PartialReconfiguration, FullyConnectedNextLayerByPaddingKind) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(5, 3, 2), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C");
  auto next = g.add(LayerType::Dense1D, testing::dense_params(10), "F");
  const NpSpace input(0, 0, Shape{5, 3, 8});
  const hw::Component k(hw::Type::FNP3, hw::Ident(2, 1, 0), hw::NpPart{0, 10, input, input, true});
  struct Case {
    uint32_t padding;
    uint32_t word35;
  };
  // Padding kinds 1 and 3 give the same word 35, kind 2 gives another, and kind 0 is refused
  // below.
  for (const Case& c : {Case{2, 0x0005000A}, Case{1, 0x00080010}, Case{3, 0x00080010}}) {
    NpRegisters regs = blank();
    update_partial_reconfig_regs(&regs, *next, next_mapping(0), k, false, c.padding);
    EXPECT_EQ(regs[32], 0x37u) << c.padding;
    EXPECT_EQ(regs[33], 0u);
    // Width 5 and height 3 of the input, unchanged by the padding kind.
    EXPECT_EQ(regs[34], 0x00050003u);
    EXPECT_EQ(regs[35], c.word35) << c.padding;
  }
  NpRegisters regs = blank();
  expect_error<std::runtime_error>([&] { update_partial_reconfig_regs(&regs, *next, next_mapping(0), k, false, 0); },
                                   "Unsupported padding.");
}

TEST(PartialReconfiguration, Refusals) {
  Graph g;
  auto input = g.add(LayerType::InputData, testing::input_params(4, 4, 4, 16), "I");
  auto next = g.add(LayerType::Conv2D, testing::conv_params(8), "C");
  const NpSpace part(0, 0, Shape{4, 4, 4});
  const hw::Component k(hw::Type::CNP2, hw::Ident(2, 1, 0), hw::NpPart{0, 8, part, part, true});
  NpRegisters regs = blank();
  expect_error<std::runtime_error>([&] { update_partial_reconfig_regs(&regs, *next, next_mapping(0), k, false, 0); },
                                   overflow_message(6, 2));
  // An InputData layer cannot be the next layer, and a component built with at instead of np is
  // refused; both are invalid arguments.
  EXPECT_THROW(update_partial_reconfig_regs(&regs, *input, next_mapping(0), k, false, 0), std::invalid_argument);
  EXPECT_THROW(update_partial_reconfig_regs(&regs, *next, next_mapping(0), at(2, 1, 0), false, 0),
               std::invalid_argument);
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
