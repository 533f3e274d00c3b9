/*
 * Tests of MeshMapper on small fake v2 meshes. They check how reset orders the free components of
 * each type and how reservations, allocations and per-pass deallocation change what is available.
 * They also check how np_request places a layer's parts, reports a shortage, opens a new pass or
 * throws on a bad select_nps choice. MapperFixture builds a FakeDevice mesh and hands a
 * FakeChecker, WatchedConstraints and GraphFacts to the mapper. Calls on one fixture run in order,
 * because each allocation, reservation or request changes the free lists the next call sees.
 */
#include "mapping/mesh_mapper.h"

#include <gtest/gtest.h>

#include "../common/expect_error.h"
#include "fake_device.h"
#include "fake_ip.h"
#include "layer_graph.h"
#include "mapping/graph_utils.h"
#include "mapping/mesh.h"
#include "printers.h"

namespace lumeq {
namespace {

using hw::Ident;
using T = hw::Type;
using testing::FakeChecker;
using testing::Graph;

// Constraints whose hooks are watched: the layers announced, and a choice
// of NPs that can be made to come back one short.
class WatchedConstraints : public MapConstraints {
 public:
  using MapConstraints::MapConstraints;
  // Mutable because next_layer_handler is a const override; names are appended in the order the
  // mapper announces them.
  mutable std::vector<std::string> announced;
  bool one_short = false;
  std::vector<Ident> forced;  // returned as it is when not empty

  void next_layer_handler(const std::string& name) const override { announced.push_back(name); }
  // A non-empty forced list wins over everything, one_short included. Otherwise the base choice is
  // taken and, with one_short, its last entry dropped, so the mapper sees a hook that returns
  // fewer than count.
  std::vector<Ident> select_nps(const std::vector<Ident>& available, size_t count, T type) const override {
    if (!forced.empty()) {
      return forced;
    }
    auto chosen = MapConstraints::select_nps(available, count, type);
    if (one_short && !chosen.empty()) {
      chosen.pop_back();
    }
    return chosen;
  }
};

np::Info np(uint8_t col, uint8_t row, uint8_t id, std::set<T> types) { return np::Info(Ident(col, row, id), types); }

// Passed to the mesh as its DMA event endpoint; the selection test forces it into a choice to
// check that endpoints are refused.
const Ident kDmaEvent(9, 0, 0);

struct MapperFixture {
  // The mesh is v2, with kDmaEvent and Ident(9, 0, 1) as DMA endpoints, no HRC, and the given NPs
  // and skip DMAs.
  explicit MapperFixture(std::vector<np::Info> nps, std::vector<np::Info> skip_dmas = {})
      : device(std::make_shared<testing::FakeDevice>(
            Proto_v2, Mesh(IpVersion::v2, kDmaEvent, Ident(9, 0, 1), {}, nps, skip_dmas))),
        constraints(device),
        mapper(checker, constraints, graph) {
    // The reset test reads free_nps right after construction, so the lists it checks are the ones
    // reset fills.
    mapper.reset();
  }
  // Declaration order matters: device is built before constraints, which takes it, and mapper
  // comes last so that checker, constraints and graph exist before it is given them.
  std::shared_ptr<Device> device;
  FakeChecker checker;
  WatchedConstraints constraints;
  GraphFacts graph;
  MeshMapper mapper;
};

// The two overloads reduce either result type to its idents, so expectations compare placement
// only.
std::vector<Ident> idents_of(const std::vector<ComponentStatus>& list) {
  std::vector<Ident> idents;
  for (const auto& s : list) idents.push_back(s.ident);
  return idents;
}

std::vector<Ident> idents_of(const std::vector<hw::Component>& components) {
  std::vector<Ident> idents;
  for (const auto& c : components) idents.push_back(c.ident);
  return idents;
}

TEST(MeshMapper, ResetListsComponentsInPreferenceOrder) {
  // The NPs are given in descending order, so the expected lists show that reset sorts them rather
  // than keeping mesh order.
  MapperFixture f({np(3, 1, 0, {T::CNP1, T::FNP2}), np(2, 1, 0, {T::CNP1, T::FNP3}), np(2, 1, 1, {T::CNP1}),
                   np(1, 2, 0, {T::CNP1}), np(1, 1, 1, {T::CNP1}), np(1, 1, 0, {T::CNP1, T::CNP2})},
                  {np::Info(Ident(1, 1, 3, 4), {T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD}),
                   np::Info(Ident(2, 1, 3, 4), {T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD})});
  const auto& lists = f.mapper.free_nps();
  // Plain NPs, then the other NP of the FNP3 node, the FNP3, the FNP2.
  EXPECT_EQ(idents_of(lists.at(T::CNP1)), (std::vector<Ident>{Ident(1, 1, 0), Ident(1, 1, 1), Ident(1, 2, 0),
                                                              Ident(2, 1, 1), Ident(2, 1, 0), Ident(3, 1, 0)}));
  EXPECT_EQ(idents_of(lists.at(T::CNP2)), (std::vector<Ident>{Ident(1, 1, 0)}));
  EXPECT_EQ(idents_of(lists.at(T::FNP3)), (std::vector<Ident>{Ident(2, 1, 0)}));
  EXPECT_EQ(idents_of(lists.at(T::FNP2)), (std::vector<Ident>{Ident(3, 1, 0)}));
  std::vector<Ident> channels;
  // A skip DMA Info whose channel field is 4 shows up as channels 0 to 3 of its node, in both the
  // store and the load list.
  for (uint8_t col : {1, 2}) {
    for (uint8_t c = 0; c < 4; ++c) channels.emplace_back(col, 1, 3, c);
  }
  EXPECT_EQ(idents_of(lists.at(T::SKIP_DMA_STORE)), channels);
  EXPECT_EQ(idents_of(lists.at(T::SKIP_DMA_LOAD)), channels);
  // Types the mesh lacks get no list: HRC has no key, max_nps is 0 and available_nps is empty.
  EXPECT_EQ(lists.count(T::HRC), 0u);
  EXPECT_EQ(f.mapper.max_nps(T::TNP_B), 0u);
  EXPECT_TRUE(f.mapper.available_nps(T::TNP_R).empty());
}

TEST(MeshMapper, ReservationsReplaceEachOtherAndAllocationsEndWithThePass) {
  MapperFixture f({np(1, 1, 0, {T::CNP1, T::CNP2}), np(1, 1, 1, {T::CNP1}), np(1, 2, 0, {T::CNP1})},
                  {np::Info(Ident(1, 1, 3, 2), {T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD})});
  MeshMapper& m = f.mapper;
  m.reserve_nps({Ident(1, 1, 0)});
  m.reserve_nps({Ident(1, 1, 1)});
  // The second reservation replaced the first: (1, 1, 0) is available again and only (1, 1, 1) is
  // held back. Three CNP1 less one reserved gives a max of 2.
  EXPECT_EQ(m.available_nps(T::CNP1), (std::vector<Ident>{Ident(1, 1, 0), Ident(1, 2, 0)}));
  EXPECT_EQ(m.max_nps(T::CNP1), 2u);

  m.allocate_np(Ident(1, 1, 0), T::None);  // taken in every list
  EXPECT_TRUE(m.available_nps(T::CNP2).empty());
  EXPECT_EQ(m.max_nps(T::CNP1), 2u);  // allocated entries still count
  // A channel allocated as SKIP_DMA_STORE leaves only the store list, so the load list still shows
  // both channels.
  m.allocate_np(Ident(1, 1, 3, 1), T::SKIP_DMA_STORE);
  EXPECT_EQ(m.available_nps(T::SKIP_DMA_STORE), (std::vector<Ident>{Ident(1, 1, 3, 0)}));
  EXPECT_EQ(m.available_nps(T::SKIP_DMA_LOAD).size(), 2u);

  // Ends the pass: allocations are freed but the reservation stays.
  m.deallocate_nps();
  EXPECT_EQ(m.available_nps(T::CNP2), (std::vector<Ident>{Ident(1, 1, 0)}));
  EXPECT_EQ(m.available_nps(T::CNP1).size(), 2u);  // (1, 1, 1) is still reserved
}

// I (24x8x4) -> C (Conv2D) cut in three width parts of 8.
struct ConvFixture : MapperFixture {
  // Five CNP1 NPs; an input 24 wide with a maximum width of 8 gives 24 / 8 = 3 parts, so each
  // request needs three CNP1.
  ConvFixture()
      : MapperFixture({np(1, 1, 0, {T::CNP1}), np(1, 1, 1, {T::CNP1}), np(1, 2, 0, {T::CNP1}), np(1, 2, 1, {T::CNP1}),
                       np(2, 1, 0, {T::CNP1})}) {
    g.add(LayerType::InputData, testing::input_params(24, 8, 4), "I");
    layer = g.add(LayerType::Conv2D, testing::conv_params(4), "C");
    constraints.set_cnp_max_width(8);
  }
  Graph g;
  std::shared_ptr<Layer> layer;
};

TEST(MeshMapperRequest, OpensANewPassOnlyWhenAllowed) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "new pass allowed" : "no new pass");
    ConvFixture f;
    // Three of the five are taken, leaving two where three are needed.
    for (const auto& taken : {Ident(1, 1, 0), Ident(1, 1, 1), Ident(1, 2, 0)}) {
      f.mapper.allocate_np(taken, T::None);
    }
    // Starting from the opposite of the expected value proves np_request writes the flag in both
    // branches.
    bool deallocated = !allow;
    const auto result = f.mapper.np_request(f.layer, {}, false, &deallocated, allow);
    // Announced once in both cases, even when the layer is placed again in a new pass.
    EXPECT_EQ(f.constraints.announced, (std::vector<std::string>{"C"}));
    if (allow) {
      ASSERT_FALSE(result.second.failed) << result.second.to_string();
      EXPECT_TRUE(deallocated);
      // After deallocation the layer takes the first three NPs in preference order, leaving (1, 2,
      // 1) and (2, 1, 0).
      EXPECT_EQ(idents_of(result.first), (std::vector<Ident>{Ident(1, 1, 0), Ident(1, 1, 1), Ident(1, 2, 0)}));
      EXPECT_EQ(f.mapper.available_nps(T::CNP1), (std::vector<Ident>{Ident(1, 2, 1), Ident(2, 1, 0)}));
    } else {
      EXPECT_FALSE(deallocated);
      EXPECT_EQ(result.second.to_string(),
                "Cannot map layer 'C'. Not enough hardware components of type CNP1 available. 3 are needed but 2 "
                "are available.");
      // A failed request still returns three components.
      EXPECT_EQ(result.first.size(), 3u);
    }
  }
}

TEST(MeshMapperRequest, ExclusionsAndTheSelectionHook) {
  ConvFixture f;
  bool deallocated = false;
  // Three NPs excluded: only two may ever be used, whatever the pass.
  auto refused = f.mapper.np_request(f.layer, {Ident(1, 1, 0), Ident(1, 2, 0), Ident(2, 1, 0)}, false,
                                     &deallocated, true);
  EXPECT_EQ(refused.second.message,
            "Not enough hardware components of type CNP1 available. 3 are needed but 2 are available.");
  // The next request's exclusions replace those.
  auto placed = f.mapper.np_request(f.layer, {Ident(1, 1, 0)}, false, &deallocated, true);
  ASSERT_FALSE(placed.second.failed);
  // The refused request allocated nothing, and only (1, 1, 0) is excluded now, so the next three
  // in order are placed.
  EXPECT_EQ(idents_of(placed.first), (std::vector<Ident>{Ident(1, 1, 1), Ident(1, 2, 0), Ident(1, 2, 1)}));

  // Frees the NPs just placed, so that the shortage below comes only from the hook.
  f.mapper.reset();
  f.constraints.one_short = true;
  // Five NPs are free, but the hook returns two, and the shortage message reports those two as
  // available.
  auto short_choice = f.mapper.np_request(f.layer, {}, false, &deallocated, true);
  EXPECT_EQ(short_choice.second.message,
            "Not enough hardware components of type CNP1 available. 3 are needed but 2 are available.");
  // More than asked for is not a shortage: the message says what the hook did.
  f.mapper.reset();
  f.constraints.forced = {Ident(1, 1, 0), Ident(1, 1, 1), Ident(1, 2, 0), Ident(1, 2, 1)};
  auto long_choice = f.mapper.np_request(f.layer, {}, false, &deallocated, true);
  EXPECT_EQ(long_choice.second.message, "select_nps returned 4 CNP1 where 3 are needed.");
}

TEST(MeshMapperRequest, SelectionsThatAreNotFreeNpsOfTheTypeAreRefused) {
  struct Case {
    std::vector<Ident> chosen;
    std::string message;
  };
  const std::string layer = " for layer 'C'";
  // Each case forces three idents. The fixture has (1, 2, 1) allocated, and the request excludes
  // (2, 1, 0) with no new pass allowed, so both count as not free. These faults are thrown as
  // runtime_error rather than returned in the status.
  const std::vector<Case> cases = {
      {{Ident(1, 1, 0), Ident(1, 2, 0), Ident(1, 1, 0)},
       "select_nps chose CNP1 (col 1, row 1, id 0, channel 0) twice" + layer + "."},
      {{Ident(1, 1, 0), Ident(7, 1, 0), Ident(1, 2, 0)},
       "select_nps chose CNP1 (col 7, row 1, id 0, channel 0)" + layer + ": the mesh has no such component."},
      {{Ident(1, 1, 0), Ident(1, 1, 1), kDmaEvent},
       "select_nps chose CNP1 (col 9, row 0, id 0, channel 0)" + layer + ": that is a DMA endpoint."},
      {{Ident(2, 1, 0), Ident(1, 1, 1), Ident(1, 2, 0)},  // excluded
       "select_nps chose CNP1 (col 2, row 1, id 0, channel 0)" + layer + ": it is not free for this layer."},
      {{Ident(1, 1, 0), Ident(1, 2, 1), Ident(1, 2, 0)},  // taken by an earlier layer
       "select_nps chose CNP1 (col 1, row 2, id 1, channel 0)" + layer + ": it is not free for this layer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ConvFixture f;
    f.mapper.allocate_np(Ident(1, 2, 1), T::None);
    f.constraints.forced = c.chosen;
    bool deallocated = false;
    test::expect_error<std::runtime_error>(
        [&] { f.mapper.np_request(f.layer, {Ident(2, 1, 0)}, false, &deallocated, false); }, c.message);
  }
}

TEST(MeshMapperRequest, FullyConnectedPrefersAnFnp3ThatFits) {
  // (1, 1, 0) offers FNP3 and (2, 1, 0) FNP2; both also count as CNP1.
  MapperFixture f({np(1, 1, 0, {T::CNP1, T::FNP3}), np(2, 1, 0, {T::CNP1, T::FNP2})});
  Graph g;
  g.add(LayerType::InputData, testing::input_params(1, 1, 16), "I");
  const auto dense = g.add(LayerType::Dense1D, testing::dense_params(10), "D");
  bool deallocated = false;

  auto on_fnp3 = f.mapper.np_request(dense, {}, false, &deallocated, true);
  ASSERT_FALSE(on_fnp3.second.failed);
  ASSERT_EQ(on_fnp3.first.size(), 1u);
  const hw::Component& c = on_fnp3.first[0];
  EXPECT_EQ(c.type, T::FNP3);
  EXPECT_EQ(c.ident, Ident(1, 1, 0));
  // Ten units of a 1x1x16 input go on the single FNP3: its filters are 10 and its input partition
  // is the whole input.
  EXPECT_EQ(c.filters(), 10u);
  EXPECT_EQ(c.np_part->input_partition, NpSpace(0, 0, Shape{1, 1, 16}));
  EXPECT_TRUE(c.single_buffer());
  // Taking (1, 1, 0) as FNP3 also removes it from the CNP1 list.
  EXPECT_TRUE(f.mapper.available_nps(T::CNP1) == std::vector<Ident>{Ident(2, 1, 0)});

  f.mapper.reset();
  // With the checker saying the FNP3 does not fit, the FNP2 is chosen.
  f.checker.fnp3_fits = false;
  EXPECT_EQ(f.mapper.get_compatible_fnp_type(*dense), T::FNP2);

  // No FNP2 free and every FNP3 reserved: the request fails on FNP2.
  f.mapper.reset();
  f.checker.fnp3_fits = true;
  auto refused = f.mapper.np_request(dense, {Ident(1, 1, 0), Ident(2, 1, 0)}, false, &deallocated, true);
  // The count is written in the singular when one is needed.
  EXPECT_EQ(refused.second.message,
            "Not enough hardware components of type FNP2 available. 1 is needed but 0 are available.");
}

TEST(MeshMapperRequest, RecurrentLayerTakesATnpR) {
  // A mesh holding only a TNP_R NP.
  MapperFixture f({np(0, 0, 0, {T::TNP_R})});
  Graph g;
  g.add(LayerType::InputData, testing::input_params(1, 4, 16), "I");
  const auto recurrent = g.add(LayerType::StatefulRecurrent,
                               {{"subsample", 2}, {"stateful_channels", 64}, {"output_channels", 32},
                                {"buffer_bits", 32}, {"output_bits", 8}, {"post_op_buffer_bits", 32},
                                {"internal_state_bits", 16}, {"activation", 0}},
                               "R");
  bool deallocated = false;
  const auto result = f.mapper.np_request(recurrent, {}, false, &deallocated, false);
  ASSERT_FALSE(result.second.failed) << result.second.to_string();
  ASSERT_EQ(result.first.size(), 1u);
  EXPECT_EQ(result.first[0].type, T::TNP_R);
  // The TNP_R part carries no filter count; its spatial partition covers the layer's whole input.
  EXPECT_EQ(result.first[0].filters(), 0u);
  EXPECT_EQ(result.first[0].np_part->spatial_partition, NpSpace(0, 0, recurrent->input_dimensions()[0]));
}

TEST(MeshMapperRequest, SkipConnectionTakesDmaChannels) {
  MapperFixture f({np(1, 1, 0, {T::CNP1}), np(1, 1, 1, {T::CNP1}), np(1, 2, 0, {T::CNP1})},
                  {np::Info(Ident(4, 1, 3, 2), {T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD})});
  Graph g;
  testing::build_skip_graph(&g);
  bool deallocated = false;
  // Per the types listed: C1 needs a store channel, C4 a load channel, and C2 only a CNP1.
  EXPECT_EQ(f.mapper.get_conv_components_types(g["C1"]), (std::vector<T>{T::CNP1, T::SKIP_DMA_STORE}));
  EXPECT_EQ(f.mapper.get_conv_components_types(g["C4"]), (std::vector<T>{T::CNP1, T::SKIP_DMA_LOAD}));
  EXPECT_EQ(f.mapper.get_conv_components_types(g["C2"]), (std::vector<T>{T::CNP1}));

  // The store takes the first CNP1 and the first channel of the node at column 4.
  const auto store = f.mapper.np_request(g["C1"], {}, false, &deallocated, false);
  ASSERT_FALSE(store.second.failed) << store.second.to_string();
  EXPECT_EQ(idents_of(store.first), (std::vector<Ident>{Ident(1, 1, 0), Ident(4, 1, 3, 0)}));
  // The load list keeps the channel the store took.
  const auto load = f.mapper.np_request(g["C4"], {}, false, &deallocated, false);
  ASSERT_FALSE(load.second.failed) << load.second.to_string();
  EXPECT_EQ(idents_of(load.first), (std::vector<Ident>{Ident(1, 1, 1), Ident(4, 1, 3, 0)}));
  EXPECT_EQ(load.first[1].type, T::SKIP_DMA_LOAD);
}

TEST(MeshMapperRequest, LayersWithoutNpsThrow) {
  // A single CNP1 mesh. The input, Add and Dequantizer layers use no NP, and each request throws
  // the same runtime_error.
  MapperFixture f({np(1, 1, 0, {T::CNP1})});
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 3), "I");
  g.add(LayerType::Conv2D, testing::conv_params(3), "C");
  g.add(LayerType::Add, testing::add_params(), "A", {"C", "I"});
  g.add(LayerType::Dequantizer, {}, "Q");
  for (const char* name : {"I", "A", "Q"}) {
    SCOPED_TRACE(name);
    bool deallocated = false;
    try {
      f.mapper.np_request(g[name], {}, false, &deallocated, true);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Mapping a layer with HW backend should use HW components.");
    }
  }
}

// I (1x1x8) -> D (Conv2D) -> B (BufferTempConv): placing D looks one layer
// ahead for B's TNP-B.
TEST(MeshMapperRequest, NextBufferTempConvMustFitThePass) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "new pass allowed" : "no new pass");
    // Both NPs offer CNP1 and TNP_B. With (1, 1, 1) taken, putting D on (1, 1, 0) would leave no
    // TNP_B for B in this pass.
    MapperFixture f({np(1, 1, 0, {T::CNP1, T::TNP_B}), np(1, 1, 1, {T::CNP1, T::TNP_B})},
                    {np::Info(Ident(3, 1, 3, 2), {T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD})});
    Graph g;
    g.add(LayerType::InputData, testing::input_params(1, 1, 8), "I");
    const auto conv = g.add(LayerType::Conv2D, testing::conv_params(8, 1), "D");
    g.add(LayerType::BufferTempConv, testing::temporal_params(8, 4), "B");
    f.mapper.allocate_np(Ident(1, 1, 1), T::None);  // taken by an earlier layer of the pass

    bool deallocated = false;
    const auto result = f.mapper.np_request(conv, {}, false, &deallocated, allow);
    // The mapper opens a new pass exactly when it is allowed.
    EXPECT_EQ(deallocated, allow);
    if (allow) {
      // Placed again as the first layer of a new pass, where B fits.
      ASSERT_FALSE(result.second.failed) << result.second.to_string();
      EXPECT_EQ(idents_of(result.first), (std::vector<Ident>{Ident(1, 1, 0)}));
      // In the new pass D takes (1, 1, 0), and (1, 1, 1) stays free as a TNP_B for B.
      EXPECT_EQ(f.mapper.available_nps(T::TNP_B), (std::vector<Ident>{Ident(1, 1, 1)}));
    } else {
      EXPECT_EQ(result.second.to_string(),
                "Cannot map layer 'D'. The next BufferTempConv B can't be mapped in the current pass.");
    }
  }
}

// A depthwise temporal layer cut by width and by filters (channels, at most
// 8 a part) takes its channels in fours. The splitter already passes over
// cuts whose last part is not a whole four; the mapper's own check of the
// parts stands behind it.
TEST(MeshMapperRequest, DepthwiseTemporalPartsTakeChannelsInFours) {
  struct Case {
    uint32_t channels;
    const char* status;
  };
  const Case cases[] = {
      {16, ""},  // parts of 8 and 8
      {18, "Cannot map layer 'DT'. Cannot split to fit inputs in ram."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    std::vector<np::Info> nps;
    // Eight NPs: ids 0 to 3 on columns 1 and 2.
    for (uint8_t id = 0; id < 4; ++id) {
      nps.push_back(np(1, 1, id, {T::CNP1, T::TNP_B}));
      nps.push_back(np(2, 1, id, {T::CNP1, T::TNP_B}));
    }
    MapperFixture f(nps, {np::Info(Ident(3, 1, 3, 2), {T::SKIP_DMA_STORE, T::SKIP_DMA_LOAD})});
    f.constraints.set_cnp_max_width(8);
    f.constraints.set_cnp_max_filters(8);
    Graph g;
    g.add(LayerType::InputData, testing::input_params(16, 4, c.channels), "I");
    const auto dt = g.add(LayerType::DepthwiseBufferTempConv, testing::depthwise_temporal_params(2), "DT");
    bool deallocated = false;
    const auto result = f.mapper.np_request(dt, {}, false, &deallocated, true);
    // An empty status means success; to_string is compared only on failure.
    EXPECT_EQ(result.second.failed ? result.second.to_string() : std::string(), c.status);
  }
}

}  // namespace
}  // namespace lumeq
