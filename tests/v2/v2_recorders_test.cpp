/*
 * Tests the v2 back-end pieces on a virtual mesh. A backend built from a device holds v2 checkers,
 * sizers and recorders, and they share its constraints. The recorders refuse unmapped or
 * unsupported layers and produce SCC and EPG words whose fields are checked, including overflow.
 * The memory sizer gives sizes for CNP inputs, FNP weights and skip DMA stores. LayerMappingView
 * carries a LayerMapping's fields under the recorders' names. The V2Recorders fixture builds a
 * device and the recorders that read it.
 */
#include <gtest/gtest.h>

#include "mapping/hw_basic_type.h"
#include "mapping/per_ip_hardware_backend.h"
#include "mapping/layer_mapping.h"
#include "mapping/layer_graph.h"
#include "program/program_record.h"
#include "schemas/program_generated.h"
#include "v2/compatibility_checker_impl.h"
#include "v2/fnp_input_geometry.h"
#include "v2/fnp_memory_formatting.h"
#include "v2/io_recorder_impl.h"
#include "v2/layer_mapping_view.h"
#include "v2/layer_recorder_impl.h"
#include "v2/memory_sizer_impl.h"
#include "v2_device.h"
#include "v2_test_util.h"

namespace lumeq {
namespace {

using testing::Graph;
using v2_test::expect_error;
using T = hw::Type;

// dynamic_cast gives null unless the concrete type matches. The checker points at the backend's
// own constraints object, since the addresses compare equal. fnp_supported_padding must agree with
// the v2 function, cast to int, for both flatten values.
TEST(V2Backend, TheIpBackendMakesTheV2ObjectsOverTheMeshLimits) {
  const auto device = v2_test::v2_device();
  IpVersionSpecificHardwareBackend backend(*device);
  EXPECT_EQ(backend.constraints, HardwareConstraints::from_mesh(IpVersion::v2, device->mesh()));
  EXPECT_EQ(backend.constraints.cnp_weight_words, 4096u);
  EXPECT_NE(dynamic_cast<v2::CompatibilityCheckerImpl*>(backend.checker.get()), nullptr);
  EXPECT_NE(dynamic_cast<v2::MemorySizerImpl*>(backend.memory_sizer.get()), nullptr);
  EXPECT_NE(dynamic_cast<v2::IoRecorderImpl*>(backend.io_recorder.get()), nullptr);
  EXPECT_NE(dynamic_cast<v2::LayerRecorderImpl*>(backend.layer_recorder.get()), nullptr);
  EXPECT_EQ(backend.checker->constraints(), &backend.constraints);
  EXPECT_EQ(backend.checker->device(), device.get());
  Graph g;
  g.add(LayerType::InputData, testing::input_params(4, 4, 8), "I");
  g.add(LayerType::Dense1D, testing::dense_params(4), "F");
  ASSERT_TRUE(backend.fnp_supported_padding);
  for (const bool flatten : {false, true}) {
    EXPECT_EQ(backend.fnp_supported_padding(*g["F"], flatten),
              static_cast<int>(v2::get_fnp_supported_padding(*g["F"], flatten)));
  }
}

// The three words of an SCC record: each block of its one track is a
// two-word header and one payload word.
std::vector<uint32_t> scc_words(const program::Record& record) {
  // at() throws when the track is short, so a wrong word count still fails the test after the
  // non-fatal EXPECTs.
  EXPECT_EQ(record.tracks.size(), 1u);
  const std::vector<uint32_t>& words = record.tracks.at(0).words;
  EXPECT_EQ(words.size(), 9u);
  return {words.at(2), words.at(5), words.at(8)};
}

// Members initialise in declaration order. device must come first because limits, io and recorder
// all read *device, and recorder also takes limits.
class V2Recorders : public ::testing::Test {
 protected:
  std::shared_ptr<Device> device = v2_test::v2_device();
  HardwareConstraints limits = HardwareConstraints::from_mesh(IpVersion::v2, device->mesh());
  v2::IoRecorderImpl io{*device};
  v2::LayerRecorderImpl recorder{*device, limits};
};

TEST_F(V2Recorders, LayersWithoutProgramAndUnsupportedTypes) {
  Graph g;
  testing::build_short_skip(&g);
  // Layers "A" and "I" get a record with no tracks, still marked Proto_v2. The refusals name an
  // unsupported type by its number, and learning is refused through both entry points.
  const auto record = recorder.record_layer(*g["A"], *g["C1"], nullptr, false, false, {}, false, false);
  EXPECT_TRUE(record->tracks.empty());
  EXPECT_EQ(record->hw_version, Proto_v2);
  EXPECT_TRUE(recorder.record_layer(*g["I"], *g["C1"], nullptr, false, false, {}, false, false)->tracks.empty());

  const auto recurrent = testing::make_layer(LayerType::StatefulRecurrent,
                                             {{"stateful_channels", 4}, {"output_channels", 4}, {"subsample", 1},
                                              {"buffer_bits", 32}, {"output_bits", 8}, {"post_op_buffer_bits", 32},
                                              {"internal_state_bits", 16}, {"activation", 0}},
                                             "R");
  expect_error<std::runtime_error>(
      [&] { recorder.record_layer(*recurrent, *recurrent, nullptr, false, false, {}, false, false); },
      "Unsupported layer type: 26.");
  expect_error<std::runtime_error>([&] { recorder.record_learning_layer(*g["C1"], true); },
                                   "Learning not implemented on v2.");
  expect_error<std::runtime_error>([&] { recorder.sync_learning_vars(g["C1"]); }, "Learning not implemented on v2.");
  // A layer to record on NPs must have been mapped.
  expect_error<std::runtime_error>(
      [&] { recorder.record_layer(*g["C1"], *g["C1"], nullptr, false, false, {}, false, false); },
      "Layer 'C1' has no hardware mapping.");
}

TEST_F(V2Recorders, SccWords) {
  struct Case {
    bool input_on_hrc, output_8bit;
    Shape input, output;
    std::vector<uint32_t> words;
  };
  // The rows change one input at a time. The second word is the input channel count as given, with
  // 262143 the largest the 18-bit field takes. Rows 3 and 4 differ by one output channel, which
  // changes the third word's low field and whether bits 20 and up are set.
  const std::vector<Case> cases = {
      {true, false, Shape{8, 8, 3}, Shape{1, 1, 10}, {0x18, 3, 0}},
      {false, true, Shape{1, 1, 262143}, Shape{8, 8, 64}, {0x18 | 1 | 1u << 20, 262143, 512 | 64u << 20}},
      {false, false, Shape{4, 4, 16}, Shape{4, 4, 2048}, {0x19, 16, 8192}},
      {false, false, Shape{4, 4, 16}, Shape{4, 4, 2047}, {0x19, 16, 8188 | 2047u << 20}},
  };
  for (const Case& c : cases) {
    const auto record = io.record_scc(c.input_on_hrc, true, true, true, c.output_8bit, c.input, c.output);
    EXPECT_EQ(record->hw_version, Proto_v2);
    EXPECT_EQ(scc_words(*record), c.words);
    const program::NpTrack& track = record->tracks.at(0);
    EXPECT_EQ(track.words.size(), 9u);
  }
  // 262144 is one past row 2's accepted count, so the 18-bit field overflows. The next case
  // reports 1 << 20, one past the largest 20-bit value.
  expect_error<std::runtime_error>([&] { io.record_scc(true, true, true, true, true, Shape{1, 1, 262144}, Shape{1}); },
                                   v2_test::overflow_message(262144, 18));
  expect_error<std::runtime_error>(
      [&] { io.record_scc(true, true, true, true, true, Shape{1, 1, 1}, Shape{2, 1024, 1024}); },
      v2_test::overflow_message(1u << 20, 20));
  // A product beyond 32 bits is refused, not wrapped into the field.
  expect_error<std::runtime_error>(
      [&] { io.record_scc(true, true, true, true, true, Shape{1, 1, 1}, Shape{2, 65536, 65536}); },
      v2_test::overflow_message(uint64_t{1} << 32, 20));
}

TEST_F(V2Recorders, EpgListAndDenseTypes) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(4, 4, 8), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C");
  g.add(LayerType::Dense1D, testing::dense_params(4), "F");
  const EpgList expected = {{0x00, 0x21200},       {0x0C, 0x10}, {0x10, 1 | 1 << 16 | 3 << 24},
                            {0x14, 0x100},         {0x18, 0x00FE0001 | 1 << 24}, {0x1C, 0x027FFFFF}};
  // The conv call is compared entry by entry. The FNP call, with the HRC flag set, checks only the
  // entries at positions 0, 3 and 4. get_output_type answers Dense for C even when handed IoType
  // 2.
  EXPECT_EQ(*io.record_epg(*g["C"], 1, 3, 1, false, true, true), expected);
  const auto fnp_on_hrc = io.record_epg(*g["F"], 2, 2, 5, true, false, false);
  EXPECT_EQ(fnp_on_hrc->at(0).value(), 0x21200u | 2 | 1 << 16);
  EXPECT_EQ(fnp_on_hrc->at(3).value(), 5u << 8);
  EXPECT_EQ(fnp_on_hrc->at(4).value(), 0x00FE0001u | 5u << 24);
  EXPECT_EQ(io.get_input_type(*g["F"]), fb::IoType_Dense);
  EXPECT_EQ(io.get_output_type(*g["C"], static_cast<fb::IoType>(2)), fb::IoType_Dense);
}

// Builds a component at node (1, 1, 0) whose part starts at filter 0 and covers the whole input,
// used as both its input and output part.
hw::Component np_over(T type, const Shape& input, uint32_t filters) {
  const NpSpace part(0, 0, input);
  return hw::Component(type, hw::Ident(1, 1, 0), hw::NpPart{0, filters, part, part, true});
}

TEST(V2MemorySizer, ConvolutionInputReservesTheAddWords) {
  Graph g;
  testing::build_short_skip(&g);
  const v2::MemorySizerImpl sizer;
  const hw::Component cnp = np_over(T::CNP2, Shape{8, 8, 8}, 8);
  // 8 channel lines of 8 bytes in 8 rows: 128 words; C3 reads the Add.
  EXPECT_EQ(sizer.get_input_memory_size(g["C2"], cnp, g["C1"]), 128u * 4);
  EXPECT_EQ(sizer.get_input_memory_size(g["C3"], cnp, g["C1"]), (128u + 512) * 4);
  // 4-bit lines of 10 pixels take 5 bytes, padded to 8.
  EXPECT_EQ(v2::cnp_input_32b_size(4, 10, 3, 2), 12u);
  // An FNP3 component or layer "A" gets no CNP input memory, while input layer "I" is an error for
  // both input and weight sizes.
  EXPECT_EQ(sizer.get_input_memory_size(g["C2"], np_over(T::FNP3, Shape{8, 8, 8}, 8), g["C1"]), 0u);
  EXPECT_EQ(sizer.get_input_memory_size(g["A"], cnp, g["C1"]), 0u);
  expect_error<std::invalid_argument>([&] { sizer.get_input_memory_size(g["I"], cnp, g["C1"]); },
                                      "Invalid v2 layer type.");
  expect_error<std::invalid_argument>([&] { sizer.get_weight_memory_size(g["I"], cnp); }, "Invalid v2 layer type.");
  // The four other SRAM kinds add up to zero for C1.
  EXPECT_EQ(sizer.get_fsram_64b_memory_size(g["C1"]) + sizer.get_tsram_51b_memory_size(g["C1"]) +
                sizer.get_evsram_32b_memory_size(g["C1"]) + sizer.get_stsram_32b_memory_size(g["C1"]),
            0u);
}

TEST(V2MemorySizer, DenseWeightsInsideAnFnp3OrOutsideAnFnp2) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(4, 4, 8), "I");
  g.add(LayerType::Dense1D, testing::dense_params(16), "F");
  const v2::MemorySizerImpl sizer;
  // Multiplying by 4 turns get_fnp_sram_size's words into bytes. The same size is weight memory on
  // an FNP3 and external memory on an FNP2, and zero in the other.
  const uint32_t sram = 4 * v2::get_fnp_sram_size(*g["F"]);
  ASSERT_GT(sram, 0u);
  const hw::Component fnp2 = np_over(T::FNP2, Shape{1, 1, 1}, 16);
  const hw::Component fnp3 = np_over(T::FNP3, Shape{1, 1, 1}, 16);
  EXPECT_EQ(sizer.get_weight_memory_size(g["F"], fnp2), 0u);
  EXPECT_EQ(sizer.get_external_memory_size(g["F"], fnp2, false, false), sram);
  EXPECT_EQ(sizer.get_weight_memory_size(g["F"], fnp3), sram);
  EXPECT_EQ(sizer.get_external_memory_size(g["F"], fnp3, false, false), 0u);
  // The first layer reads its input flattened.
  EXPECT_EQ(sizer.get_input_memory_size(g["F"], fnp3, g["F"]), 4 * v2::get_fnp_input_size(*g["F"], true));
  EXPECT_EQ(sizer.get_input_memory_size(g["F"], fnp3, g["I"]), 4 * v2::get_fnp_input_size(*g["F"], false));
}

TEST(V2MemorySizer, SkipStoreFrames) {
  Graph g;
  testing::build_short_skip(&g);
  const v2::MemorySizerImpl sizer;
  const hw::Component store(T::SKIP_DMA_STORE, hw::Ident(5, 1, 0, 4));
  // C1's 8x8x8 output waits one layer more than the 3 frames; its 8x8x4
  // input, for a dual-output store, the same number of frames.
  EXPECT_EQ(sizer.get_external_memory_size(g["C1"], store, false, false), 128u * 4 * 4);
  EXPECT_EQ(sizer.get_external_memory_size(g["C1"], store, true, false), 64u * 4 * 4);
  // No outbound layer: three frames; across passes: two.
  EXPECT_EQ(sizer.get_external_memory_size(g["C3"], store, false, false), 128u * 3 * 4);
  EXPECT_EQ(sizer.get_external_memory_size(g["C3"], store, false, true), 128u * 2 * 4);
  // A CNP2 component gets no external memory, only the skip DMA store does.
  EXPECT_EQ(sizer.get_external_memory_size(g["C3"], np_over(T::CNP2, Shape{8, 8, 8}, 8), false, false), 0u);

  // A store beyond 4 GiB is refused, not wrapped: 4096 x 4096 x 128 bytes
  // kept for three frames.
  Graph big;
  big.add(LayerType::InputData, testing::input_params(4096, 4096, 4), "I");
  big.add(LayerType::Conv2D, testing::conv_params(128), "C");
  // 4096 x 4096 x 128 bytes is 2^31, and 3 frames make 6442450944, which is above 2^32.
  expect_error<std::runtime_error>([&] { sizer.get_external_memory_size(big["C"], store, false, false); },
                                   "Memory size of 6442450944 bytes exceeds 32 bits.");
}

// The recorders read a LayerMapping of the hardware mapping through a view.
TEST(V2LayerMappingView, FromTheHardwareMappingsRecord) {
  LayerMapping m(7);
  m.components->push_back(v2_test::np(2, 1, 0));
  m.output_layer_index = 8;
  m.input_layer_index = 3;
  m.merge_info = std::make_unique<MergeLayerMapInfo>();
  m.merge_info->is_add = true;
  m.merge_info->layer_index = 9;
  m.merge_info->dual_output = true;
  // Only the first and last fields are read back, as second_of_pair 1 and partner_index 2.
  m.alt_info = std::make_unique<AltLayerMapInfo>(AltLayerMapInfo{true, 5, 2});
  m.sram_output_offset = std::make_unique<uint32_t>(16);
  m.tnp_b_skipdma = true;
  m.skipdma_store_info = std::make_unique<SkipDmaStoreChannelInfo>(SkipDmaStoreChannelInfo{4, 1, 3});
  // The first and last fields come back as source_index and channel_offset; the middle fields are
  // not checked.
  m.skipdma_load_info = std::make_unique<SkipDmaLoadChannelInfo>(SkipDmaLoadChannelInfo{6, 2, 3, 32});
  m.skipdma_stores = {v2_test::at(5, 1, 0, T::SKIP_DMA_STORE, 4)};
  // Listing the layer's own components as an input makes sources() count them before the store,
  // which gives 2.
  m.input_components = {m.components};
  const v2::LayerMappingView v = v2::view_of(m);
  EXPECT_EQ(v.components.size(), 1u);
  EXPECT_EQ(v.layer_index, 7);
  // The indexes are renamed: output_layer_index becomes destination_index, and input_layer_index
  // becomes pass_link_index.
  EXPECT_EQ(v.destination_index, 8);
  EXPECT_EQ(v.pass_link_index, 3);
  ASSERT_TRUE(v.merge && v.alt && v.store_info && v.load_info && v.start_neuron_offset);
  EXPECT_TRUE(v.merge->is_add && v.merge->dual_output);
  EXPECT_EQ(v.merge->merge_index, 9u);
  EXPECT_EQ(v.alt->second_of_pair, 1);
  EXPECT_EQ(v.alt->partner_index, 2);
  EXPECT_EQ(*v.start_neuron_offset, 16);
  EXPECT_EQ(v.store_info->frame_delay, 4);
  EXPECT_EQ(v.store_info->source_flag, 1);
  EXPECT_EQ(v.load_info->source_index, 6);
  EXPECT_EQ(v.load_info->channel_offset, 32u);
  // No p2p link is set on the mapping, so both view flags stay false.
  EXPECT_FALSE(v.p2p_in || v.p2p_out);
  // The only store of a dual-output layer is its dual-output store.
  EXPECT_EQ(v.skipdma_store(), nullptr);
  ASSERT_NE(v.skipdma_store_dual_output(), nullptr);
  EXPECT_EQ(v.sources().size(), 2u);  // the inbound NP, then the store
}

}  // namespace
}  // namespace lumeq
