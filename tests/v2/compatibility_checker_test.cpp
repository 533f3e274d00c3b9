/*
 * Exercises the second-generation compatibility checker through a fixture that builds two checkers
 * over test devices, one built with a false flag that makes its checker report missing lookup
 * tables. Both checkers share limits derived from the first device's mesh. Each test builds a
 * small graph with the test graph helpers and may overwrite a layer's variables. It then compares
 * the returned MappingStatus, or just its message, with exact expected text, so any change to a
 * checker message's wording breaks these tests. Single layers go through the compatibility helper
 * and consecutive runs through the sequence helper, while mapping, memory-fit and split-parameter
 * queries are called on the checker directly.
 */
#include "v2/compatibility_checker_impl.h"

#include <gtest/gtest.h>

#include "mapping/layer_graph.h"
#include "model/bitwidth.h"
#include "v2_device.h"
#include "v2_test_util.h"

namespace lumeq {
namespace {

using testing::Graph;
using testing::Params;
using v2_test::expect_error;
using T = hw::Type;

// Returns base with each key in changes set or overwritten, and other keys kept; base is taken by
// value, so the caller's params stay as they were.
Params with(Params base, const Params& changes) {
  for (const auto& change : changes) base[change.first] = change.second;
  return base;
}

// Replaces a layer variable with a row-major tensor of the same type and dimensions, every element
// set to value. Each call picks V to suit the variable, as uint8_t for input_shift and int8_t for
// output_shift below.
template <typename V>
void set_all(Layer& layer, const std::string& name, V value) {
  // The existing variable is read only for its type and dimensions; its old values are dropped.
  auto t = Dense::create(layer.variables().get(name)->type(), layer.variables().get(name)->dimensions(),
                         Dense::Layout::RowMajor);
  for (uint64_t i = 0; i < t->dimensions().num_elements(); ++i) t->template data<V>()[i] = value;
  layer.variables().set(name, std::shared_ptr<Dense>(std::move(t)));
}

class V2Checker : public ::testing::Test {
 protected:
  std::shared_ptr<Device> device = v2_test::v2_device();
  // Built with false, this device's checker adds 'Lookup tables are missing on some NPs.' for
  // layers the other checker accepts, as the first test shows.
  std::shared_ptr<Device> no_lut_device = v2_test::v2_device(false);
  // Both checkers share limits computed from the first device's mesh, and later tests compare
  // against its fields such as cnp_weight_words.
  HardwareConstraints limits = HardwareConstraints::from_mesh(IpVersion::v2, device->mesh());
  v2::CompatibilityCheckerImpl checker{*device, limits};
  v2::CompatibilityCheckerImpl no_lut_checker{*no_lut_device, limits};

  // Passes the first inbound layer as the previous layer, or nullptr when the layer has none, as
  // for a standalone layer.
  MappingStatus compatibility(const v2::CompatibilityCheckerImpl& c, const Layer& layer) const {
    const auto inbounds = layer.inbound_layers();
    return c.check_layer_compatibility(layer, inbounds.empty() ? nullptr : inbounds[0].get(), Proto_v2);
  }
  // Checks the named layers, in the given order, as one consecutive run; a graph layer left out of
  // names, such as the input, is not part of the run.
  MappingStatus sequence(const Graph& g, const std::vector<std::string>& names) const {
    const auto run = g.list(names);
    return checker.check_layer_sequence(run.begin(), run.end(), Proto_v2);
  }
};

// When several rules fail, their messages are joined with one space: the activation message comes
// before the lookup-table one, and so does a bit-width message.
TEST_F(V2Checker, LayerRulesInOrder) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  // Activation 2 is accepted on this Conv2D layer but rejected on Dense1D layer F with the LUT
  // message, while F2 with activation 1 passes.
  g.add(LayerType::Conv2D, with(testing::conv_params(8), {{"activation", 2}}), "C");
  g.add(LayerType::Dense1D, with(testing::dense_params(10), {{"activation", 2}}), "F");
  g.add(LayerType::Dense1D, with(testing::dense_params(10), {{"activation", 1}}), "F2");
  const std::string lut = "Does not support activation type 'LUT'.";
  const std::string missing = "Lookup tables are missing on some NPs.";
  EXPECT_EQ(compatibility(checker, *g["C"]), MappingStatus::success());
  EXPECT_EQ(compatibility(checker, *g["F"]), MappingStatus::layer_error(*g["F"], lut));
  EXPECT_EQ(compatibility(checker, *g["F2"]), MappingStatus::success());
  EXPECT_EQ(compatibility(no_lut_checker, *g["C"]), MappingStatus::layer_error(*g["C"], missing));
  EXPECT_EQ(compatibility(no_lut_checker, *g["F"]), MappingStatus::layer_error(*g["F"], lut + " " + missing));
  // Variable widths come first: an input shift of 8 needs 4 bits.
  set_all<uint8_t>(*g["C"], "input_shift", 8);
  // The reference message comes from check_bitwidth with a 3-bit limit; ASSERT stops the test if
  // that check passes, since the message comparison below would then prove nothing.
  const MappingStatus width = check_bitwidth(*g["C"], 3, "input_shift", false);
  ASSERT_TRUE(width.failed);
  EXPECT_EQ(compatibility(no_lut_checker, *g["C"]).message, width.message + " " + missing);

  // The no-LUT checker rejects a stateful recurrent layer by type alone, even with a full set of
  // params.
  const auto recurrent = testing::make_layer(LayerType::StatefulRecurrent,
                                             {{"stateful_channels", 4}, {"output_channels", 4}, {"subsample", 1},
                                              {"buffer_bits", 32}, {"output_bits", 8}, {"post_op_buffer_bits", 32},
                                              {"internal_state_bits", 16}, {"activation", 2}},
                                             "R");
  EXPECT_EQ(no_lut_checker.check_layer_compatibility(*recurrent, nullptr, Proto_v2),
            MappingStatus::layer_error(*recurrent, "Unsupported layer type on Lumeq v2."));
}

// check_layer_mappings takes the layer, the components it is mapped on, and whether the layer is
// the first of a pass.
TEST_F(V2Checker, ComponentsChosenForALayer) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C");
  g.add(LayerType::BufferTempConv, testing::temporal_params(8, 3), "T");
  // Builds a CNP component whose NP space has the given width, with every other argument fixed
  // across the test.
  const auto cnp = [](uint32_t width) { return v2_test::np(1, 1, 0, 0, 8, NpSpace(0, 0, Shape{width, 4, 4})); };
  const Layer& c = *g["C"];
  EXPECT_EQ(checker.check_layer_mappings(c, {cnp(62)}, false), MappingStatus::success());
  // A single 62-wide component passes, while a 4-wide plus a 65-wide component fails the 64-wide
  // input limit.
  EXPECT_EQ(checker.check_layer_mappings(c, {cnp(4), cnp(65)}, false),
            MappingStatus::layer_error(c, "The input length 68 exceeds the maximum value for NP input width: 64."));
  // The same skip-DMA store given twice, as dual outputs, is rejected.
  const hw::Component store(T::SKIP_DMA_STORE, hw::Ident(5, 1, 0, 4));
  EXPECT_EQ(checker.check_layer_mappings(c, {cnp(4), store, store}, false).message,
            "A layer which outputs directly to one skip dma and another skipdma via dual outputs is not supported.");
  // The 127-component limit applies only when the layer is marked first of a pass: 127 pass with
  // true, 128 pass with false, and 128 fail with true.
  EXPECT_EQ(checker.check_layer_mappings(c, std::vector<hw::Component>(127, cnp(4)), true), MappingStatus::success());
  EXPECT_EQ(checker.check_layer_mappings(c, std::vector<hw::Component>(128, cnp(4)), false), MappingStatus::success());
  EXPECT_EQ(checker.check_layer_mappings(c, std::vector<hw::Component>(128, cnp(4)), true).message,
            "First layer of pass exceeds the maximum of 127 hardware components. Needs 128.");
  // A TNP-B component is accepted unless the layer opens a pass; an empty component list is also
  // accepted.
  const hw::Component tnp_b = v2_test::np(1, 1, 3, 0, 8, NpSpace(0, 0, Shape{8, 8, 8}), T::TNP_B);
  EXPECT_EQ(checker.check_layer_mappings(*g["T"], {tnp_b}, false), MappingStatus::success());
  EXPECT_EQ(checker.check_layer_mappings(*g["T"], {tnp_b}, true).message,
            "A TNP-B layer cannot be the first layer of a pass.");
  EXPECT_EQ(checker.check_layer_mappings(*g["T"], {}, false), MappingStatus::success());
}

// A Dequantizer may only end a run and never start it, and a max-pooling layer may not end a run.
TEST_F(V2Checker, SequenceEndsAndDequantizers) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C");
  g.add(LayerType::Conv2D, testing::conv_params(8, 3, 1, 2), "P");  // max pooling
  g.add(LayerType::Conv2D, testing::conv_params(8), "C2");
  g.add(LayerType::Dequantizer, {}, "Q");
  // Pooling layer P is accepted mid-run because C2 follows it.
  EXPECT_EQ(sequence(g, {"C", "P", "C2", "Q"}), MappingStatus::success());
  EXPECT_EQ(sequence(g, {"Q", "C"}), MappingStatus::layer_error(*g["Q"], "Can't start a sequence with a Dequantizer."));
  EXPECT_EQ(sequence(g, {"C", "Q", "C2"}),
            MappingStatus::layer_error(*g["Q"], "Only 1 Dequantizer at the end of the model is supported."));
  EXPECT_EQ(sequence(g, {"C", "P"}),
            MappingStatus::layer_error(*g["P"], "A layer with max pooling cannot be the last layer of a sequence."));
}

// With activation 0 and 32 output bits, scales must all be 1 and shifts all 0; when both are
// wrong, only the output_shift message is reported.
TEST_F(V2Checker, WideOutputsWithoutActivationAreUnscaled) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g.add(LayerType::Conv2D, with(testing::conv_params(8), {{"activation", 0}, {"output_bits", 32}}), "C");
  Layer& c = *g["C"];
  set_all<uint8_t>(c, "output_scales", 1);
  set_all<int8_t>(c, "output_shift", 0);
  EXPECT_EQ(sequence(g, {"C"}), MappingStatus::success());
  set_all<uint8_t>(c, "output_scales", 2);
  EXPECT_EQ(sequence(g, {"C"}), MappingStatus::layer_error(c, "Without activation output_scales should be 1."));
  set_all<int8_t>(c, "output_shift", 1);
  EXPECT_EQ(sequence(g, {"C"}), MappingStatus::layer_error(c, "Without activation output_shift should be 0."));
}

// Adjacency rules are checked between neighbours inside the run, and each message names the
// offending predecessor.
TEST_F(V2Checker, WhatMayFollowWhat) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8, 3, 1, 2), "P");  // max pooling
  g.add(LayerType::Dense1D, testing::dense_params(16), "F");
  g.add(LayerType::Conv2D, testing::conv_params(4, 1), "C");
  EXPECT_EQ(sequence(g, {"P", "F"}),
            MappingStatus::layer_error(*g["F"], "Any layer with max pooling must be followed by a layer mapped on a "
                                                "CNP or a TNP-B. Layer 'P' has max pooling."));
  EXPECT_EQ(sequence(g, {"F"}), MappingStatus::success());  // the pooling layer is outside the run
  EXPECT_EQ(sequence(g, {"F", "C"}),
            MappingStatus::layer_error(*g["C"],
                                       "A layer mapped on FNP cannot be directly followed by a layer mapped on CNP due "
                                       "to incompatible data processing requirements. Layer 'F' is mappable on FNP."));

  Graph skip;
  // build_short_skip supplies layers A, C1, C2 and C3, and the messages below treat A as an Add.
  testing::build_short_skip(&skip);
  EXPECT_EQ(sequence(skip, {"A", "C3"}),
            MappingStatus::layer_error(*skip["A"], "Can't be the first layer of the sequence."));
  EXPECT_EQ(sequence(skip, {"C1", "C2", "A"}),
            MappingStatus::layer_error(*skip["A"], "Bad mapping on skip connection. No valid merge layer. Add layer "
                                                   "requires an outbound that is mappable on a CNP."));
  skip.add(LayerType::Dense1D, testing::dense_params(4), "F", {"A"});
  EXPECT_EQ(sequence(skip, {"C1", "C2", "A", "F"}),
            MappingStatus::layer_error(*skip["F"], "Dense layer can't have Add/Concat as inbound. Layer 'A' is a "
                                                   "Add/Concat."));
  // A run that branches without its merge layer fails with an empty layer name rather than with a
  // layer error.
  EXPECT_EQ(sequence(skip, {"C1", "C2"}),
            MappingStatus::failure("", "Bad mapping on skip connection. Several branches."));
  // A third consumer of C1 goes past the two-outbound limit.
  skip.add(LayerType::Conv2D, testing::conv_params(8), "X", {"C1"});
  EXPECT_EQ(sequence(skip, {"C1"}),
            MappingStatus::layer_error(*skip["C1"], "Layer has 3 outbounds. A maximum of 2 outbounds is supported."));
}

// The input convolution, which the message places on HRC, feeds both C1 and C2, so it fails.
TEST_F(V2Checker, HrcAndConcatenateOutbounds) {
  Graph g;
  g.add(LayerType::InputConv2D,
        {{"input_x", 8}, {"input_y", 8}, {"input_channels", 3}, {"filters", 8}, {"kernel_size", 3},
         {"kernel_stride", 1}, {"padding", 1}, {"pool_type", 0}, {"pool_size", -1}, {"pool_stride", -1},
         {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}},
        "IC");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C1");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C2", {"IC"});
  EXPECT_EQ(sequence(g, {"IC", "C1", "C2"}),
            MappingStatus::layer_error(*g["IC"], "A layer mapped on HRC supports 1 outbound only."));

  // C2 feeds a Concatenate as its second, deeper input and another layer.
  Graph k;
  k.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  k.add(LayerType::Conv2D, testing::conv_params(8), "C1");
  k.add(LayerType::Conv2D, testing::conv_params(8), "C2");
  k.add(LayerType::Concatenate, {}, "K", {"C1", "C2"});
  k.add(LayerType::Conv2D, testing::conv_params(16), "C3", {"C2"});
  k.add(LayerType::Add, testing::add_params(), "A", {"K", "C3"});
  k.add(LayerType::Conv2D, testing::conv_params(8), "C4");
  // The error is raised on C2, which feeds K as its second input and also feeds C3, not on K or
  // C3.
  EXPECT_EQ(sequence(k, {"C1", "C2", "K", "C3", "A", "C4"}),
            MappingStatus::layer_error(*k["C2"], "Is the second input of a Concat, it can't have multiple outputs."));
}

// The fit helpers take NP type, x, y, channels, a fourth count (0 for CNPs, 3 for TNP-B), bits,
// and reserved words.
TEST_F(V2Checker, InputAndWeightFit) {
  // 16x16 pixels, 32 channels, 8 bits: 2048 words.
  for (const T type : {T::CNP1, T::CNP2}) {
    EXPECT_TRUE(checker.is_sram_input_fit_single_buffer(type, 16, 16, 32, 0, 8, 512));
    // Reserving 8192 - 2048 words still fits the 2048-word input; reserving one word more does
    // not.
    EXPECT_TRUE(checker.is_sram_input_fit_dual_buffer(type, 16, 16, 32, 0, 8, 8192 - 2048));
    EXPECT_FALSE(checker.is_sram_input_fit_dual_buffer(type, 16, 16, 32, 0, 8, 8192 - 2047));
  }
  // 4x4 pixels, 10 channels (12), 8 bits, 4 frames: 64 words each, 256.
  EXPECT_TRUE(checker.is_sram_input_fit_dual_buffer(T::TNP_B, 4, 4, 10, 3, 8, 8192 - 256));
  EXPECT_FALSE(checker.is_sram_input_fit_dual_buffer(T::TNP_B, 4, 4, 10, 3, 8, 8192 - 255));
  // A reservation beyond the memory leaves no room at all.
  EXPECT_FALSE(checker.is_sram_input_fit_single_buffer(T::CNP1, 1, 1, 1, 0, 8, 20000));
  // FNP3 and HRC make both fit helpers throw runtime_error.
  expect_error<std::runtime_error>([&] { checker.is_sram_input_fit_single_buffer(T::FNP3, 1, 1, 1, 0, 8, 0); },
                                   "Type of NP not supported.");
  expect_error<std::runtime_error>([&] { checker.is_sram_input_fit_dual_buffer(T::HRC, 1, 1, 1, 0, 8, 0); },
                                   "Type of NP not supported.");

  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 64), "I");
  g.add(LayerType::Conv2D, testing::conv_params(512), "C");
  Graph d;
  d.add(LayerType::InputData, testing::input_params(4, 4, 8), "I");
  d.add(LayerType::Dense1D, testing::dense_params(4), "F");
  const Layer& c = *g["C"];
  // The largest filter count whose weights fit one NP's 4096 words.
  uint32_t fitting = 0;
  while (checker.is_weights_size_fit_np(c, fitting + 1)) ++fitting;
  // Counting up stops at the first filter count that no longer fits, and the next two checks
  // confirm fitting sits on that boundary of cnp_weight_words.
  ASSERT_GT(fitting, 0u);
  EXPECT_LE(v2::get_weights_100b_size(c, fitting), limits.cnp_weight_words);
  EXPECT_GT(v2::get_weights_100b_size(c, fitting + 1), limits.cnp_weight_words);
  // A Dense1D layer is neither a CNP nor a TNP-B layer, so the weight check throws
  // invalid_argument.
  expect_error<std::invalid_argument>([&] { checker.is_weights_size_fit_np(*d["F"], 1); },
                                      "Unexpected layer type for CNP or TNP-B.");
  EXPECT_TRUE(checker.check_fnp3_sram_size(limits, *d["F"]));
  // A copy of the limits with zero FNP3 SRAM words makes the same dense layer fail the size check.
  HardwareConstraints small = limits;
  small.fnp3_sram_words = 0;
  EXPECT_FALSE(checker.check_fnp3_sram_size(small, *d["F"]));
  EXPECT_TRUE(checker.is_fnp3_compatible(*d["F"]));
}

// A 5-wide kernel with pooling gives CNP1 margins of 2 on every side, pool type 1 with a 2x2
// window and 8 filters, while TNP-B gets no left or top margin.
TEST_F(V2Checker, SplitParameters) {
  const auto params = LayerParams::create(LayerType::Conv2D, with(testing::conv_params(8, 5, 1, 2), {}));
  const NpSplitParamsInterface cnp = checker.np_split_params(T::CNP1, *params);
  EXPECT_EQ(std::vector<uint32_t>({cnp.margin_left, cnp.margin_right, cnp.margin_top, cnp.margin_bottom,
                                   cnp.pool_type, cnp.pool_width, cnp.pool_height, cnp.filters}),
            std::vector<uint32_t>({2, 2, 2, 2, 1, 2, 2, 8}));
  const NpSplitParamsInterface tnp_b = checker.np_split_params(T::TNP_B, *params);
  EXPECT_EQ(tnp_b.margin_left + tnp_b.margin_top, 0u);
  // Params holding only kernel_size give zero pooling and filters, and a bottom margin of 1 for a
  // 3-wide kernel.
  const auto bare = LayerParams::create(LayerType::DepthwiseConv2D, {{"kernel_size", 3}});
  const NpSplitParamsInterface depthwise = checker.np_split_params(T::CNP2, *bare);
  EXPECT_EQ(depthwise.margin_bottom, 1u);
  EXPECT_EQ(depthwise.pool_type + depthwise.pool_width + depthwise.filters, 0u);
}

}  // namespace
}  // namespace lumeq
