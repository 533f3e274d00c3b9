#include "mapping/hardware_backend.h"

#include <gtest/gtest.h>

#include "../common/expect_error.h"
#include "fake_backend.h"
#include "fake_device.h"
#include "layer_graph.h"
#include "mapping/hardware_sequence.h"
#include "mapping/hardware_sequence_builder.h"
#include "mapping/hybrid_backend.h"
#include "mapping/map_constraints.h"
#include "printers.h"
#include "skip_numbers.h"
#include "program/program_info.h"

namespace lumeq {
namespace {

using hw::Component;
using hw::Ident;
using T = hw::Type;
using testing::Graph;

// A device of `cnps` convolution NPs in one row and a skip DMA of
// `skip_channels` channels.
std::shared_ptr<Device> mesh_device(size_t cnps, HwVersion version = Proto_v2, uint8_t skip_channels = 4) {
  std::vector<np::Info> nps;
  for (size_t i = 0; i < cnps; ++i) {
    nps.emplace_back(Ident(static_cast<uint8_t>(i + 1), 1, 0), std::set<T>{T::CNP1});
  }
  const IpVersion ip = version.get_ip_version();
  return std::make_shared<testing::FakeDevice>(
      version, Mesh(ip == IpVersion::none ? IpVersion::v1 : ip, Ident(9, 0, 0), Ident(9, 0, 1), {}, nps,
                    {np::Info(Ident(9, 1, 3, skip_channels), {T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD})}));
}

// I (8x8x4) -> the named Conv2D layers, in a chain.
void conv_chain(Graph* g, const std::vector<std::string>& names) {
  g->add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  for (const auto& name : names) {
    g->add(LayerType::Conv2D, testing::conv_params(8), name);
  }
}

// I (8x8x4) -> C1 -> D (DepthwiseConv2D) -> C2.
void depthwise_between_convs(Graph* g) {
  conv_chain(g, {"C1"});
  g->add(LayerType::DepthwiseConv2D, testing::depthwise_params(), "D");
  g->add(LayerType::Conv2D, testing::conv_params(8), "C2");
}

std::vector<std::string> names_of(const std::vector<std::shared_ptr<Sequence>>& sequences) {
  std::vector<std::string> names;
  for (const auto& s : sequences) names.push_back(s->name());
  return names;
}

ProgramInfo info_of(const Sequence& sequence) {
  const ByteView program = sequence.program();
  return ProgramInfo(program.data, program.size);
}

// Maps `run` with the fake back end straight through a HardwareBackend.
struct DirectMapping {
  explicit DirectMapping(std::shared_ptr<Device> device)
      : constraints(std::make_shared<MapConstraints>(std::move(device))),
        backend([this](IpVersion) { return testing::fake_implementations(&state); }) {}

  MappingStatusGroup map(LayerList* run) { return backend.map(run, &sequences, constraints); }

  testing::FakeIpState state;
  std::shared_ptr<MapConstraints> constraints;
  HardwareBackend backend;
  std::vector<std::shared_ptr<Sequence>> sequences;
};

TEST(HybridBackend, RefusedLayersRunInSoftwareBetweenHardwareSequences) {
  testing::ScopedFakeHardware fake;
  fake.state.refused = {LayerType::DepthwiseConv2D};
  Graph g;
  depthwise_between_convs(&g);
  g.add(LayerType::Conv2D, testing::conv_params(6), "C3");
  const auto device = mesh_device(4);
  g.model().map(device, false, nullptr);

  const auto& sequences = g.model().sequences();
  EXPECT_EQ(names_of(sequences), (std::vector<std::string>{"HW/C1", "SW/D", "HW/C2-C3"}));
  EXPECT_EQ(sequences[0]->backend(), BackendType::Hardware);
  EXPECT_EQ(sequences[1]->backend(), BackendType::Software);
  EXPECT_TRUE(sequences[1]->program().empty());

  // The hardware programs read back through ProgramInfo.
  const ProgramInfo last = info_of(*sequences[2]);
  ASSERT_TRUE(last.is_valid());
  EXPECT_EQ(last.input_dims(), Shape({8, 8, 8}));
  EXPECT_EQ(last.output_dims(), Shape({8, 8, 6}));
  EXPECT_EQ(last.device_version(), Proto_v2);
  EXPECT_EQ(last.number_of_passes(), 1u);
  EXPECT_EQ(last.number_of_descriptors_per_pass(), 4);  // SCC, C2, C3, plus one
  // The fake EPG list echoes the columns the input enters on: C2 sits on
  // column 1, C3 (kept off C2's NP) on column 2.
  ASSERT_EQ(last.epg_registers().size(), 1u);
  EXPECT_EQ(last.epg_registers()[0].offset(), 1u);
  EXPECT_EQ(last.epg_registers()[0].value(), 1u);
  EXPECT_EQ(layer_mapping(*g["C3"]).components->front().ident, Ident(2, 1, 0));
  const auto parts = sequences[2]->program_parts();
  EXPECT_EQ(parts.program_info.size + parts.program_data.size, sequences[2]->program().size);

  // Layer mappings of the mapped model, their memories sized.
  const LayerMapping& c1 = layer_mapping(*g["C1"]);
  ASSERT_EQ(c1.components->size(), 1u);
  EXPECT_EQ(c1.components->front().type, T::CNP1);
  EXPECT_EQ(c1.components->front().mem_info, (MemoryInfo{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(c1.outputs_to_dma);
  EXPECT_EQ(g["D"]->mapping(), nullptr);

  // A device without hardware cannot run the sequence.
  auto hardware = std::dynamic_pointer_cast<ForwardableSequence>(sequences[0]);
  test::expect_error<std::runtime_error>([&] { hardware->forward_samples({}, nullptr); },
                                         "An actual hardware device is required.");

  // Mapped again in software, the layers lose their hardware mappings.
  g.model().map(nullptr, false, nullptr);
  hardware.reset();
  EXPECT_EQ(g["C1"]->mapping(), nullptr);
  EXPECT_EQ(g["C3"]->mapping(), nullptr);
}

TEST(HybridBackend, EmptyListAndNullConstraints) {
  testing::ScopedFakeHardware fake;
  HybridBackend hybrid;
  LayerList none;
  std::vector<std::shared_ptr<Sequence>> sequences;
  EXPECT_FALSE(hybrid.map(&none, &sequences, nullptr).failed);
  EXPECT_TRUE(sequences.empty());
  Graph g;
  conv_chain(&g, {"C1"});
  LayerList run = g.list({"C1"});
  test::expect_error<std::runtime_error>([&] { hybrid.map(&run, &sequences, nullptr); },
                                         "Map constraints must be specified.");
}

TEST(HardwareBackend, StopsAtARefusedLayerAndMapsTheLayersBefore) {
  DirectMapping m(mesh_device(4));
  m.state.refused = {LayerType::DepthwiseConv2D};
  Graph g;
  depthwise_between_convs(&g);
  LayerList run = g.list({"C1", "D", "C2"});
  const MappingStatusGroup result = m.map(&run);
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(result.to_string(), "Cannot map layer 'D'. Refused by the fake checker.");
  EXPECT_EQ(run, g.list({"D", "C2"}));
  EXPECT_EQ(names_of(m.sequences), std::vector<std::string>{"HW/C1"});

  // A refused first layer: no sequence, the list unchanged.
  const MappingStatusGroup again = m.map(&run);
  EXPECT_TRUE(again.failed);
  EXPECT_EQ(run, g.list({"D", "C2"}));
  EXPECT_EQ(m.sequences.size(), 1u);

  // Hardware only, the model reports the refusal.
  testing::ScopedFakeHardware fake;
  fake.state.refused = {LayerType::DepthwiseConv2D};
  test::expect_error<std::runtime_error>([&] { g.model().map(mesh_device(4), true, nullptr); },
                                         "Cannot map layer 'D'. Refused by the fake checker.");

  LayerList empty;
  EXPECT_FALSE(m.map(&empty).failed);
  test::expect_error<std::runtime_error>([&] { m.backend.map(&run, &m.sequences, nullptr); },
                                         "Map constraints must be specified.");
}

// I -> s -> c -> Add(c, s) -> d, mapped from c: the run's input, s's
// output, would enter the sequence at c and at the Add.
TEST(HardwareBackend, RefusesARunWhoseInputTwoOfItsLayersRead) {
  DirectMapping m(mesh_device(4));
  Graph g;
  conv_chain(&g, {"s", "c"});
  g.add(LayerType::Add, testing::add_params(), "A", {"c", "s"});
  g.add(LayerType::Conv2D, testing::conv_params(8), "d");
  LayerList run = g.list({"c", "A", "d"});
  EXPECT_EQ(m.map(&run).to_string(),
            "Cannot map layer 'c'. The output of layer 's' also feeds layer 'A', but it enters a hardware sequence at "
            "one layer only.");
  EXPECT_EQ(run, g.list({"c", "A", "d"}));
  EXPECT_TRUE(m.sequences.empty());
  // Within the run, the split is an ordinary skip connection.
  LayerList whole = g.list({"s", "c", "A", "d"});
  EXPECT_FALSE(m.map(&whole).failed);
  EXPECT_EQ(names_of(m.sequences), std::vector<std::string>{"HW/s-d"});
}

// What a hook learns about a model of its own: in -> a -> b and a -> x, then
// c after b, then y and z after x. Each row: the main branch below a, the
// mappable layer after a, and the depths a memo handed in holds afterwards.
struct OwnGraphAnswer {
  std::vector<std::string> main_below_a;
  std::string next_after_a;
  size_t memo_entries;
  bool operator==(const OwnGraphAnswer& o) const {
    return main_below_a == o.main_below_a && next_after_a == o.next_after_a && memo_entries == o.memo_entries;
  }
};

void PrintTo(const OwnGraphAnswer& a, std::ostream* os) {
  *os << ::testing::PrintToString(a.main_below_a) << " " << a.next_after_a << " " << a.memo_entries;
}

// A hook that builds and changes a model of its own while another is mapped,
// asking the graph queries about it between the changes.
class AskingHook : public MapConstraints {
 public:
  using MapConstraints::MapConstraints;
  void next_layer_handler(const std::string& /*layer_name*/) const override {
    if (!answers.empty()) {
      return;
    }
    Graph own;
    own.add(LayerType::InputData, testing::input_params(8, 8, 4), "in");
    own.add(LayerType::Conv2D, testing::conv_params(8), "a");
    own.add(LayerType::Conv2D, testing::conv_params(8), "b");
    own.add(LayerType::Conv2D, testing::conv_params(8), "x", {"a"});
    const auto ask = [&](const std::string& deepest) {
      std::vector<std::string> main;
      for (const auto& layer : get_skipconnect_branch(own["a"]).first) main.push_back(layer->get_name());
      DepthMemo memo;
      get_layer_depth(own[deepest], &memo);
      const auto next = next_mappable_layer(own["a"]);
      answers.push_back({main, next ? next->get_name() : "<null>", memo.size()});
    };
    ask("b");
    own.add(LayerType::Conv2D, testing::conv_params(8), "c", {"b"});
    ask("c");
    own.add(LayerType::Conv2D, testing::conv_params(8), "y", {"x"});
    own.add(LayerType::Conv2D, testing::conv_params(8), "z", {"y"});
    ask("z");
  }
  mutable std::vector<OwnGraphAnswer> answers;
};

TEST(HardwareBackend, HooksQueryTheirOwnModelsAfresh) {
  testing::ScopedFakeHardware fake;
  for (const bool hw_only : {true, false}) {
    SCOPED_TRACE(hw_only ? "hardware" : "hybrid");
    Graph g;
    testing::build_short_skip(&g);
    const auto device = mesh_device(4);
    const auto hook = std::make_shared<AskingHook>(device);
    g.model().map(device, hw_only, hook);
    // The branch grows with c; x wins once its branch reaches deeper than
    // b's (depth 5 for z against 4 for c); every depth computed lands in
    // the memo (a and b; then c; then x, y and z), the input's excepted.
    EXPECT_EQ(hook->answers, (std::vector<OwnGraphAnswer>{
                                 {{"b"}, "b", 2}, {{"b", "c"}, "b", 3}, {{"b", "c"}, "x", 4}}));
  }
}

TEST(HardwareBackend, TrailingLayersBreakingTheRunRulesStayInTheList) {
  Graph g;
  conv_chain(&g, {"C1", "C2", "C3"});
  DirectMapping m(mesh_device(4));
  m.state.refused_run_ends = {"C2", "C3"};
  LayerList run = g.list({"C1", "C2", "C3"});
  const MappingStatusGroup result = m.map(&run);
  EXPECT_TRUE(result.failed);
  ASSERT_EQ(result.statuses.size(), 2u);
  EXPECT_EQ(result.statuses[0].to_string(), "Cannot map layer 'C2'. Cannot end a run here.");
  EXPECT_EQ(result.statuses[1].layer_name, "C3");
  EXPECT_EQ(run, g.list({"C2", "C3"}));
  EXPECT_EQ(names_of(m.sequences), std::vector<std::string>{"HW/C1"});
  EXPECT_EQ(g["C2"]->mapping(), nullptr);

  // A layer that may end a run again restores the layers before it.
  m.state.refused_run_ends = {"C2"};
  run = g.list({"C1", "C2", "C3"});
  EXPECT_FALSE(m.map(&run).failed);
  EXPECT_TRUE(run.empty());
}

TEST(HardwareBackend, OpensPassesOnMultiPassDevicesOnly) {
  Graph g;
  conv_chain(&g, {"C1", "C2", "C3"});
  {
    DirectMapping m(mesh_device(2));
    LayerList run = g.list({"C1", "C2", "C3"});
    ASSERT_FALSE(m.map(&run).failed);
    EXPECT_TRUE(run.empty());
    ASSERT_EQ(m.sequences.size(), 1u);
    const auto& sequence = *m.sequences[0];
    ASSERT_EQ(sequence.passes().size(), 2u);
    EXPECT_EQ(info_of(sequence).number_of_passes(), 2u);
    // C3 reads what C2 left on the other NP; the NPs left unused when the
    // first pass closes are recorded through C3 under its link number.
    const LayerMapping& c3 = layer_mapping(*g["C3"]);
    EXPECT_EQ(c3.input_layer_index, 3);
    EXPECT_FALSE(layer_mapping(*g["C2"]).outputs_to_dma);
    std::vector<std::string> order;
    for (const auto& call : m.state.calls) order.push_back(call.layer + (call.unused_nps ? "*" : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"C1", "C2", "C3*", "C3"}));
    EXPECT_TRUE(m.state.calls[1].last_of_earlier_pass);
    EXPECT_EQ(m.state.calls[1].next_pass_first, "C3");
    EXPECT_EQ(m.state.calls[2].idents, 2u);
    EXPECT_EQ(m.state.calls[2].layer_index, 3);
    EXPECT_TRUE(m.state.calls[3].first_of_later_pass);
    EXPECT_EQ(m.state.calls[3].layer_index, 1);
    // Several passes: single input buffers, external memory sized for them.
    EXPECT_TRUE(c3.components->front().single_buffer());
    EXPECT_EQ(c3.components->front().mem_info.external_size, 103u);
  }
  {
    // Product 0x00 has no partial reconfiguration: C3 finds no NP left.
    DirectMapping m(mesh_device(2, HwVersion{0xBC, 0x00, 1, 0}));
    LayerList run = g.list({"C1", "C2", "C3"});
    const MappingStatusGroup result = m.map(&run);
    EXPECT_TRUE(result.failed);
    ASSERT_EQ(result.statuses.size(), 1u);
    EXPECT_EQ(result.statuses[0].layer_name, "C3");
    EXPECT_EQ(run, g.list({"C3"}));
    EXPECT_EQ(names_of(m.sequences), std::vector<std::string>{"HW/C1-C2"});
  }
}

TEST(HardwareBackend, ResidualBlockProgramCarriesItsSkipChannels) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C1");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C2");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C3");
  g.add(LayerType::Add, testing::add_params(), "A", {"C3", "C1"});
  g.add(LayerType::Conv2D, testing::conv_params(8), "C4");
  DirectMapping m(mesh_device(4));
  LayerList run = g.list({"C1", "C2", "C3", "A", "C4"});
  const MappingStatusGroup result = m.map(&run);
  ASSERT_FALSE(result.failed) << result.to_string();
  ASSERT_EQ(m.sequences.size(), 1u);
  EXPECT_EQ(m.sequences[0]->name(), "HW/C1-C4");

  const LayerMapping& c1 = layer_mapping(*g["C1"]);
  const LayerMapping& c4 = layer_mapping(*g["C4"]);
  ASSERT_TRUE(c1.skipdma_store());
  ASSERT_TRUE(c4.skipdma_load());
  EXPECT_EQ(c1.skipdma_store()->mem_info.external_size, 3u);  // a store channel is sized, one pass
  EXPECT_EQ(c4.skipdma_load()->mem_info, MemoryInfo{});       // a load channel is not
  EXPECT_EQ(c4.skipdma_load_info->channel, c1.skipdma_store_info->channel);

  const ProgramInfo info = info_of(*m.sequences[0]);
  const auto stores = info.skipdma_store_track(0);
  const auto loads = info.skipdma_load_track(0);
  ASSERT_EQ(stores.size(), 1u);
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(stores[0].info.ident, c1.skipdma_store()->ident);
  EXPECT_EQ(stores[0].skip_id, 1);
  EXPECT_EQ(stores[0].cont_size, 2);
  EXPECT_EQ(loads[0].skip_id, 1);
}

TEST(HardwareBackend, SkipNumbersCountOnlyTheSequencesOwnLayers) {
  // The residual block, then a refused layer and 300 layers for later
  // sequences: the block's numbers are those of the block mapped alone.
  Graph g;
  testing::build_skip_graph(&g);
  LayerList run = g.list({"C1", "C2", "C3", "A", "C4", "F"});
  for (int i = 0; i < 300; ++i) {
    run.push_back(g.add(LayerType::Dense1D, testing::dense_params(10), "L" + std::to_string(i)));
  }
  DirectMapping m(mesh_device(4));
  m.state.refused = {LayerType::Dense1D};
  m.map(&run);
  ASSERT_EQ(names_of(m.sequences), std::vector<std::string>{"HW/C1-C4"});
  const LayerMapping& c4 = layer_mapping(*g["C4"]);
  // v = 5 layers + 1 + 4 for C4, the one layer after C1 with a skip DMA.
  ASSERT_TRUE(c4.skipdma_load_info && c4.merge_info);
  EXPECT_EQ(c4.skipdma_load_info->layer_index, 10);
  EXPECT_EQ(c4.merge_info->layer_index, 11);
}

TEST(HybridBackend, SkipNumbersAbove255CutTheSequenceWhereTheyFit) {
  // 128 NPs and 64 skip channels hold 35 or 40 blocks in one pass, whose
  // skip numbers pass 255: the hardware keeps the leading layers whose
  // numbers fit. Ending there, inside a block, would leave the next
  // sequence an Add without its block input; a chain of blocks can only be
  // cut after an Add, where no hardware sequence ends, so past C0 the blocks
  // run on the CPU.
  testing::ScopedFakeHardware fake;
  for (int blocks : {35, 40}) {
    SCOPED_TRACE(blocks);
    Graph g;
    testing::residual_chain(&g, blocks);
    g.model().map(mesh_device(128, Proto_v2, 64), false, nullptr);
    const auto& sequences = g.model().sequences();
    EXPECT_EQ(names_of(sequences), (std::vector<std::string>{"HW/C0", "SW/C0_0-End"}));
    testing::expect_no_skip_number_twice(sequences);
  }
  // Blocks after a plain chain: the hardware sequence whose numbers pass 255
  // is offered again up to the end of the chain, where the blocks start.
  {
    Graph g;
    g.add(LayerType::InputData, testing::input_params(4, 4, 4), "I");
    for (int i = 0; i < 3; ++i) {
      g.add(LayerType::Conv2D, testing::conv_params(4, 1), "P" + std::to_string(i));
    }
    std::string block_input = "P2";
    for (int k = 0; k < 40; ++k) {
      std::string last = block_input;
      for (int c = 0; c < 3; ++c) {
        last = g.add(LayerType::Conv2D, testing::conv_params(4, 1), "C" + std::to_string(k) + "_" + std::to_string(c),
                     {last})
                   ->get_name();
      }
      block_input = g.add(LayerType::Add, testing::add_params(), "A" + std::to_string(k), {last, block_input})
                        ->get_name();
    }
    g.add(LayerType::Conv2D, testing::conv_params(4, 1), "End");
    g.model().map(mesh_device(128, Proto_v2, 64), false, nullptr);
    const auto& sequences = g.model().sequences();
    EXPECT_EQ(names_of(sequences), (std::vector<std::string>{"HW/P0-P2", "SW/C0_0-End"}));
  }
  // Hardware only, the refusal names the first layer whose number does not
  // fit and asks nothing of the user; the layers that fit are mapped.
  Graph g;
  testing::residual_chain(&g, 35);
  DirectMapping m(mesh_device(128, Proto_v2, 64));
  LayerList run = g.model().get_layers();
  run.erase(run.begin());  // the model maps from the layer after its input
  const MappingStatusGroup result = m.map(&run);
  EXPECT_EQ(result.to_string(),
            "Cannot map layer 'C28_0'. The hardware sequence needs skip-connection number 258, above 255.");
  EXPECT_EQ(names_of(m.sequences), std::vector<std::string>{"HW/C0-C31_1"});
  EXPECT_EQ(run.front(), g["C31_2"]);
}

TEST(HardwareSequenceBuilder, DescriptorBudget) {
  struct Row {
    size_t tracks;
    bool accepted;
  };
  for (const Row& row : {Row{252, true}, Row{253, false}}) {
    SCOPED_TRACE(row.tracks);
    Graph g;
    conv_chain(&g, {"C1"});
    DirectMapping m(mesh_device(1));
    m.state.tracks_per_layer = row.tracks;
    LayerList run = g.list({"C1"});
    const MappingStatusGroup result = m.map(&run);
    EXPECT_EQ(result.failed, !row.accepted);
    EXPECT_EQ(m.sequences.size(), row.accepted ? 1u : 0u);
    if (!row.accepted) {
      EXPECT_EQ(result.to_string(),
                "Cannot map layer 'C1'. Model is too big. The maximum number of descriptors is more than allowed. "
                "255 are needed but 254 are available.");
      EXPECT_EQ(run, g.list({"C1"}));
      EXPECT_EQ(g["C1"]->mapping(), nullptr);
    }
  }
}

TEST(HardwareSequenceBuilder, RecorderFailureLeavesTheListAsItWas) {
  Graph g;
  conv_chain(&g, {"C1", "C2"});
  DirectMapping m(mesh_device(2));
  m.state.failing_layer = "C2";
  LayerList run = g.list({"C1", "C2"});
  test::expect_error<std::runtime_error>([&] { m.map(&run); },
                                         "Cannot map layer 'C2'. Error: no registers for this layer.");
  EXPECT_EQ(run, g.list({"C1", "C2"}));
  EXPECT_TRUE(m.sequences.empty());
  EXPECT_EQ(g["C1"]->mapping(), nullptr);
}

TEST(HardwareSequenceBuilder, MergeLayerEndingAGroupOpensTheNextPass) {
  Graph g;
  testing::build_short_skip(&g);
  const auto device = mesh_device(4);
  testing::FakeIpState state;
  const IpVersionSpecificHardwareBackend ip(*device, testing::fake_implementations(&state));
  GraphFacts graph;
  HardwareSequenceBuilder builder(device, ip.constraints, *ip.io_recorder, *ip.layer_recorder, graph);
  const auto run = g.list({"C1", "C2", "A", "C3"});
  builder.add_layers(g.list({"C1", "C2", "A"}), run, {{Component(T::CNP1, Ident(1, 1, 0))},
                                                      {Component(T::CNP1, Ident(2, 1, 0))}, {}});
  ASSERT_EQ(builder.passes().size(), 1u);
  EXPECT_EQ(builder.passes()[0]->layers, g.list({"C1", "C2"}));
  builder.add_layers(g.list({"C3"}), run, {{Component(T::CNP1, Ident(1, 1, 0))}});
  EXPECT_EQ(builder.last_pass()->layers, g.list({"A", "C3"}));
  EXPECT_EQ(builder.first_pass(), builder.hardware_pass(0));
}

TEST(HardwareSequenceBuilder, EpgEntryPoints) {
  Graph g;
  conv_chain(&g, {"C1"});
  GraphFacts graph;
  HardwarePass pass(g.list({"C1"}), g.list({"C1"}),
                    {{Component(T::CNP1, Ident(3, 1, 0)), Component(T::CNP1, Ident(2, 2, 0))}}, Ident(9, 0, 0),
                    nullptr, graph);
  EXPECT_EQ(epg_entry_point_one_pass(pass, false, graph), 0x0302);
  HardwarePass on_hrc(g.list({"C1"}), g.list({"C1"}), {{Component(T::HRC, Ident())}}, Ident(9, 0, 0), nullptr,
                      graph);
  EXPECT_EQ(epg_entry_point_one_pass(on_hrc, false, graph), 0x0101);
}

TEST(HardwareBackend, ExclusionList) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C");
  g.add(LayerType::Dense1D, testing::dense_params(4), "F");
  const std::vector<Ident> fnp2 = {Ident(7, 1, 0)};
  const std::vector<std::vector<Component>> last_pass = {
      {Component(T::CNP1, Ident(1, 1, 0)), Component(T::SKIP_DMA_STORE, Ident(9, 1, 3, 0))}, {}};
  struct Row {
    std::string layer;
    bool multi_pass, loop_itself;
    std::vector<Ident> excluded;
  };
  for (const Row& row : std::vector<Row>{{"C", false, false, {}},
                                         {"F", false, false, fnp2},
                                         {"C", true, false, {Ident(1, 1, 0)}},
                                         {"F", true, false, {Ident(7, 1, 0), Ident(1, 1, 0)}},
                                         {"C", true, true, {}}}) {
    EXPECT_EQ(get_exclusion_list(fnp2, g[row.layer], last_pass, row.multi_pass, row.loop_itself), row.excluded)
        << row.layer << " " << row.multi_pass << " " << row.loop_itself;
  }
}

}  // namespace
}  // namespace lumeq
