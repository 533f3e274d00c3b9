/*
 * Tests the Wisp hardware backend. The first test checks that the backend built from the Wisp test
 * device holds the expected memory limits and a Wisp implementation of each of its four
 * components, with the checker tied to the backend's own limits and device. The second test checks
 * which layers the compatibility checker accepts, the message it gives for a recurrent layer it
 * refuses, and that buffer, NP and FNP3 queries throw. The third test checks that the I/O recorder
 * produces no input or output program and reports dense I/O.
 */
#include <gtest/gtest.h>

#include <functional>

#include "chain.h"
#include "common/expect_error.h"
#include "mapping/per_ip_hardware_backend.h"
#include "mapping/layer_graph.h"
#include "program/program_record.h"
#include "schemas/program_generated.h"
#include "wisp/compatibility_checker_impl.h"
#include "wisp/io_recorder_impl.h"
#include "wisp/layer_recorder_impl.h"
#include "wisp/memory_sizer_impl.h"

namespace lumeq {
namespace {

using testing::Chain;

TEST(WispBackend, TheIpBackendMakesTheWispObjectsOverTheMeshLimits) {
  const auto device = testing::wisp_device();
  IpVersionSpecificHardwareBackend backend(device);
  HardwareConstraints expected;
  expected.stsram_32b_words = 448;
  expected.fsram_64b_words = 8192;
  expected.tsram_51b_words = 892;
  expected.evsram_32b_words = 256;
  // These four word counts are the Wisp memory limits the backend is expected to take from the
  // test device's mesh.
  EXPECT_EQ(backend.constraints, expected);
  EXPECT_NE(dynamic_cast<wisp::CompatibilityCheckerImpl*>(backend.checker.get()), nullptr);
  EXPECT_NE(dynamic_cast<wisp::MemorySizerImpl*>(backend.memory_sizer.get()), nullptr);
  EXPECT_NE(dynamic_cast<wisp::IoRecorderImpl*>(backend.io_recorder.get()), nullptr);
  EXPECT_NE(dynamic_cast<wisp::LayerRecorderImpl*>(backend.layer_recorder.get()), nullptr);
  // The checks compare addresses, so the checker must point at the backend's own constraints
  // member and at the very device object passed to the constructor, not at copies.
  EXPECT_EQ(backend.checker->constraints(), &backend.constraints);
  EXPECT_EQ(backend.checker->device(), &device);
}

// Builds a layer that belongs to no chain, always named "loose"; the refusal message checked below
// quotes that name.
std::shared_ptr<Layer> loose(LayerType type, const std::map<std::string, int>& params) {
  const auto p = LayerParams::create(type, params);
  return Layer::create(p.get(), "loose");
}

TEST(WispBackend, CheckerAcceptsPassThroughLayersAndChainsOnly) {
  const auto device = testing::wisp_device();
  // The checker is given the address of these limits, so they must outlive it; here both are
  // locals of the test.
  const HardwareConstraints limits = HardwareConstraints::from_mesh(IpVersion::wisp, device.mesh());
  const wisp::CompatibilityCheckerImpl checker(device, &limits);
  Chain chain;
  chain.input(8, 16, 64);
  // The 48 state channels are not a power of two, which is what makes the chain check on r0 fail
  // below.
  chain.recurrent("r0", {48}, "in");
  chain.dequantizer("deq", "r0");
  EXPECT_EQ(checker.check_layer_compatibility(*chain["in"], nullptr, Wisp_FPGA), MappingStatus::success());
  EXPECT_EQ(checker.check_layer_compatibility(*chain["deq"], nullptr, Wisp_FPGA), MappingStatus::success());
  const auto quantizer = loose(LayerType::Quantizer, {{"input_width", 1}, {"input_height", 4}, {"input_channels", 2},
                                                      {"output_bits", 8}, {"output_signed", 1}, {"channels_first", 0}});
  EXPECT_EQ(checker.check_layer_compatibility(*quantizer, nullptr, Wisp_FPGA), MappingStatus::success());
  // The chain check runs from a TNP-R layer.
  EXPECT_EQ(checker.check_layer_compatibility(*chain["r0"], nullptr, Wisp_FPGA).message,
            "State channels must be a power of 2. (got 48).");
  // Conv2D, Dense1D and BufferTempConv, built with four-channel parameters, must each get the same
  // unsupported-type message.
  const std::vector<std::pair<LayerType, testing::Params>> others = {
      {LayerType::Conv2D, testing::conv_params(4)},
      {LayerType::Dense1D, testing::dense_params(4)},
      {LayerType::BufferTempConv, testing::temporal_params(4, 2)}};
  for (const auto& other : others) {
    const MappingStatus refused =
        checker.check_layer_compatibility(*loose(other.first, other.second), nullptr, Wisp_FPGA);
    EXPECT_EQ(refused.to_string(), "Cannot map layer 'loose'. Unsupported layer type on Wisp.");
  }
  const std::vector<std::shared_ptr<Layer>> none;
  // An empty layer range and an empty mapping list both count as success.
  EXPECT_EQ(checker.check_layer_sequence(none.begin(), none.end(), Wisp_FPGA), MappingStatus::success());
  EXPECT_EQ(checker.check_layer_mappings(*chain["r0"], {}, true), MappingStatus::success());

  // Each entry pairs a call with the message its std::runtime_error must carry.
  const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
      {[&] { checker.is_sram_input_fit_single_buffer(hw::Type::TNP_R, 1, 1, 1, 1, 8, 0); },
       "No single buffer mode on Wisp."},
      {[&] { checker.is_sram_input_fit_dual_buffer(hw::Type::TNP_R, 1, 1, 1, 1, 8, 0); },
       "No dual buffer mode on Wisp."},
      {[&] { checker.is_weights_size_fit_np(*chain["r0"], 1); }, "No NP on Wisp."},
      {[&] { checker.np_split_params(hw::Type::TNP_R, *chain["r0"]->params()); }, "Cannot split TNP-R."},
      {[&] { checker.is_fnp3_compatible(*chain["r0"]); }, "No FNP3 on Wisp."},
  };
  for (const auto& refusal : refusals) {
    test::expect_error<std::runtime_error>(refusal.first, refusal.second);
  }
}

TEST(WispBackend, NoInputOutputProgram) {
  const auto device = testing::wisp_device();
  const wisp::IoRecorderImpl recorder(device);
  // With every flag set and real shapes, the record still has no tracks, but it is stamped with
  // the Wisp hardware version.
  const auto scc = recorder.record_scc(true, true, true, true, true, Shape{1, 2, 3}, Shape{4});
  EXPECT_TRUE(scc->tracks.empty());
  EXPECT_EQ(scc->hw_version, Wisp_FPGA);
  Chain chain;
  chain.input(8, 4, 4);
  EXPECT_TRUE(recorder.record_epg(*chain["in"], 1, 2, 3, true, true, true)->empty());
  EXPECT_EQ(recorder.get_input_type(*chain["in"]), fb::IoType_Dense);
  // The output type stays dense even when the raw I/O type value 1 is passed in.
  EXPECT_EQ(recorder.get_output_type(*chain["in"], static_cast<fb::IoType>(1)), fb::IoType_Dense);
}

}  // namespace
}  // namespace lumeq
