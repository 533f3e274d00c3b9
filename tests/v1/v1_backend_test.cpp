/*
 * Tests the first-generation back-end objects: the layer recorder, the memory sizer and the
 * compatibility checker. Each test builds single layers behind an InputData layer, with OneLayer
 * or a testing::Graph, and gives them CNP or FNP components where a mapping is needed. It then
 * checks the records against the per-type record functions, the sizes against expected byte
 * counts, and the statuses against their exact messages. The recorder and checker are both built
 * from a FakeDevice without hardware and from constraints derived from an empty v1 mesh, passed by
 * address.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "mapping/mesh.h"
#include "v1/cnp_recording.h"
#include "v1/compatibility_checker_impl.h"
#include "v1/fnp_recording.h"
#include "v1/hrc_recording.h"
#include "v1/layer_recorder_impl.h"
#include "v1/memory_sizer_impl.h"
#include "v1_fixtures.h"
#include "v1_records.h"

namespace lumeq {
namespace {

using test::expect_error;
using v1test::cnp;
using v1test::conv_params;
using v1test::map_layer;
using v1test::OneLayer;
using v1test::Params;

// Constraints of a v1 Mesh whose optional parts are all left empty. Both the recorder test and the
// Checker fixture start from these limits.
HardwareConstraints standard_mesh() {
  return HardwareConstraints::from_mesh(IpVersion::v1, Mesh(IpVersion::v1, {}, {}, std::nullopt, {}));
}

// FullyConnected parameters with 1-bit weights and 1-bit activations. Only the neuron count
// changes between tests.
Params dense_params(int units = 4) {
  return {{"units", units}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}};
}

// The one NP identity used by every single-NP component below. The recorder test also puts it in
// the list of NPs to leave out, so that the whole layer is dropped.
const hw::Ident kNp(1, 1, 0);

TEST(V1LayerRecorder, DispatchesByLayerType) {
  const testing::FakeDevice device = v1test::v1_device();
  const HardwareConstraints constraints = standard_mesh();
  // The constraints are passed by address, so they are declared before the recorder and stay in
  // scope with it.
  const v1::LayerRecorderImpl recorder(device, &constraints);
  const NpSpace whole(0, 0, Shape{8, 8, 3});

  // Each layer gets only the mapping its recorder reads. The convolution and the separable layer
  // go on one CNP covering the whole 8x8x3 input and all 8 filters, the dense layer on an FNP3,
  // and the HRC layer stays unmapped.
  OneLayer conv(LayerType::Convolutional, conv_params(), 8, 8, 3, 4);
  map_layer(conv.layer(), {cnp(kNp, 0, 8, whole, whole)});
  OneLayer sep(LayerType::SeparableConvolutional, conv_params({{"weights_bits", 2}}), 8, 8, 3, 4);
  map_layer(sep.layer(), {cnp(kNp, 0, 8, whole, whole)});
  OneLayer fc(LayerType::FullyConnected, dense_params(), 1, 1, 64, 1);
  map_layer(fc.layer(), {hw::Component(hw::Type::FNP3, kNp)});
  OneLayer hrc(LayerType::InputConvolutional, v1test::input_conv_params());

  // Only the first track's words are compared. at() throws if a record has no track, so every
  // recorder here must emit at least one.
  const auto tracks = [](const std::unique_ptr<program::Record>& r) { return r->tracks.at(0).words; };
  // The layer is passed as both layer arguments, with the same flags the direct recorder calls
  // receive. Equal words then show that record_layer picked the per-type recorder and forwarded
  // registers_only to it.
  const auto record = [&](const Layer& layer, bool registers_only) {
    return recorder.record_layer(layer, layer, nullptr, true, true, {}, registers_only, false);
  };
  EXPECT_EQ(tracks(record(conv.layer(), false)),
            tracks(v1::record_program_conv_layer(device, conv.layer(), nullptr, true, true, {}, false)));
  // The separable case alone passes registers_only as true, so the flag is shown to reach the
  // recorder as its last argument.
  EXPECT_EQ(tracks(record(sep.layer(), true)),
            tracks(v1::record_program_sep_conv_layer(device, sep.layer(), nullptr, true, true, {}, true)));
  EXPECT_EQ(tracks(record(fc.layer(), false)),
            tracks(v1::record_program_dense_layer(device, fc.layer(), nullptr, true, true, {}, false)));
  EXPECT_EQ(tracks(record(hrc.layer(), false)), tracks(v1::record_program_hrc_layer(device, hrc.layer())));
  // The NPs to leave out reach the recorders.
  EXPECT_TRUE(recorder.record_layer(conv.layer(), conv.layer(), nullptr, false, false, {kNp}, false, false)
                  ->tracks.empty());

  // InputData followed by Dequantizer yields a layer type that the v1 recorder refuses.
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 3), "in");
  const auto dequantizer = g.add(LayerType::Dequantizer, {}, "deq");
  expect_error<std::runtime_error>([&] { record(*dequantizer, false); }, "Unsupported layer type: 19.");
  // Syncing learning variables needs a real device, so the fake one raises instead.
  expect_error<std::runtime_error>([&] { recorder.sync_learning_vars(fc.shared()); },
                                   "An actual hardware device is required.");
}

TEST(V1MemorySizer, LayersWithoutMemoryAndOtherGenerations) {
  const v1::MemorySizerImpl sizer;
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 3), "in");
  g.add(LayerType::Conv2D, testing::conv_params(3), "conv2d");
  g.add(LayerType::Add, testing::add_params(), "add", {"conv2d", "in"});
  g.add(LayerType::Dequantizer, {}, "deq");
  const auto quantizer = testing::make_layer(LayerType::Quantizer,
                                             {{"output_bits", 8}, {"input_width", 8}, {"input_height", 8},
                                              {"input_channels", 3}, {"output_signed", 0}, {"channels_first", 0}},
                                             "quant");
  const hw::Component np(hw::Type::CNP1, kNp);
  // Add, Dequantizer and a Quantizer built outside any graph use no NP memory, so both of their
  // sizes are zero.
  for (const auto& layer : {g["add"], g["deq"], quantizer}) {
    EXPECT_EQ(sizer.get_input_memory_size(layer, np, nullptr), 0u) << layer->get_name();
    EXPECT_EQ(sizer.get_weight_memory_size(layer, np), 0u) << layer->get_name();
  }
  // InputData and Conv2D are not sized as zero. Both queries throw invalid_argument naming the v1
  // layer type rule.
  for (const auto& layer : {g["in"], g["conv2d"]}) {
    expect_error<std::invalid_argument>([&] { sizer.get_input_memory_size(layer, np, nullptr); },
                                        "Invalid v1 layer type.");
    expect_error<std::invalid_argument>([&] { sizer.get_weight_memory_size(layer, np); }, "Invalid v1 layer type.");
  }
  // The per-SRAM sizes return zero for every one of these layers, including the two rejected
  // above.
  for (const auto& layer : {g["in"], g["conv2d"], g["add"], g["deq"]}) {
    EXPECT_EQ(sizer.get_fsram_64b_memory_size(layer), 0u);
    EXPECT_EQ(sizer.get_tsram_51b_memory_size(layer), 0u);
    EXPECT_EQ(sizer.get_evsram_32b_memory_size(layer), 0u);
    EXPECT_EQ(sizer.get_stsram_32b_memory_size(layer), 0u);
  }
}

TEST(V1MemorySizer, NpLayers) {
  const v1::MemorySizerImpl sizer;
  OneLayer fc(LayerType::FullyConnected, dense_params(10), 1, 1, 100, 1);  // 80 FNP words, 4 input words
  const hw::Component fnp2(hw::Type::FNP2, kNp);
  const hw::Component fnp3(hw::Type::FNP3, kNp);
  // The 4 input words at 4 bytes each give the 16 bytes.
  EXPECT_EQ(sizer.get_input_memory_size(fc.shared(), fnp3, nullptr), 16u);
  // On an FNP2 the 80 weight words (320 bytes) count as external memory, not NP weight memory. On
  // an FNP3 they count as NP weight memory, and the external size is zero with both flags set.
  EXPECT_EQ(sizer.get_weight_memory_size(fc.shared(), fnp2), 0u);
  EXPECT_EQ(sizer.get_external_memory_size(fc.shared(), fnp2, false, false), 320u);
  EXPECT_EQ(sizer.get_weight_memory_size(fc.shared(), fnp3), 320u);
  EXPECT_EQ(sizer.get_external_memory_size(fc.shared(), fnp3, true, true), 0u);

  // 32 1-bit 3x3 filters over 16 channels: 256 weight words, 128 rows of 50 bits.
  OneLayer conv(LayerType::Convolutional, conv_params({{"filters", 32}}), 8, 8, 16, 4);
  // The NP computes all 32 filters over an 8x4 output slice and reads an 8x6 window, which is the
  // 4 rows plus one halo row on each side for the 3x3 kernel.
  const hw::Component np = cnp(kNp, 0, 32, NpSpace(0, 0, Shape{8, 4, 16}), NpSpace(0, 0, Shape{8, 6, 16}));
  // 128 rows of 50 bits make 6400 bits, which is 800 bytes.
  EXPECT_EQ(sizer.get_weight_memory_size(conv.shared(), np), 800u);
  // Rows of 16 channels of 4 bytes (16 words), 6 rows read.
  EXPECT_EQ(sizer.get_input_memory_size(conv.shared(), np, nullptr), 6u * 16 * 4);

  OneLayer hrc(LayerType::InputConvolutional, v1test::input_conv_params());
  EXPECT_EQ(sizer.get_input_memory_size(hrc.shared(), np, nullptr), 0u);
  // HRC input is not sized into NP memory. Its weight size is four times the count given by
  // get_hrc_sram_size.
  EXPECT_EQ(sizer.get_weight_memory_size(hrc.shared(), np), 4 * v1::get_hrc_sram_size(hrc.layer()));
}

// Members are initialized in declaration order, so device and constraints exist before checker is
// built from their addresses. The device is Quill_v2, but each check passes its own version.
struct Checker {
  testing::FakeDevice device = v1test::v1_device(Quill_v2);
  HardwareConstraints constraints = standard_mesh();
  v1::CompatibilityCheckerImpl checker{device, &constraints};
};

TEST(V1Checker, LayerCompatibility) {
  Checker c;
  OneLayer conv(LayerType::Convolutional, conv_params({{"padding", 0}}), 8, 8, 3, 4);
  OneLayer sep(LayerType::SeparableConvolutional, conv_params({{"weights_bits", 2}}), 8, 8, 3, 4);
  // 57335 inputs is one above the 57334 maximum reported for Quill_v2, yet KX400_v1 accepts the
  // layer, so the FNP input limit depends on the version passed.
  OneLayer fc(LayerType::FullyConnected, dense_params(), 1, 1, 57335, 1);
  OneLayer hrc(LayerType::InputConvolutional, v1test::input_conv_params({{"activation", 0}}));
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 3), "in");
  g.add(LayerType::Conv2D, testing::conv_params(3), "conv2d");
  g.add(LayerType::Add, testing::add_params(), "add", {"conv2d", "in"});

  const auto message = [&](const Layer& layer, HwVersion version) {
    return c.checker.check_layer_compatibility(layer, nullptr, version).to_string();
  };
  EXPECT_EQ(message(conv.layer(), KX400_v1), "Cannot map layer 'layer'. Only padding same is supported.");
  EXPECT_EQ(message(sep.layer(), KX400_v1),
            "Cannot map layer 'layer'. All weights in a separable CNP layer cannot be zeroes.");
  EXPECT_EQ(message(fc.layer(), KX400_v1), "Success.");
  EXPECT_EQ(message(fc.layer(), Quill_v2),
            "Cannot map layer 'layer'. Input dimensions are too large to fit in a FNP. The maximum value is 57334.");
  // Both HRC rules fail and their messages are joined after a single layer prefix, in the order
  // the checker tests them.
  EXPECT_EQ(message(hrc.layer(), KX400_v1),
            "Cannot map layer 'layer'. The first convolutional layer of a model can only be mapped if its "
            "activations are enabled. All weights in a hrc layer cannot be zeroes.");
  // Layer types from later generations are refused by name on v1.
  for (const char* name : {"in", "conv2d", "add"}) {
    EXPECT_EQ(message(*g[name], KX400_v1),
              "Cannot map layer '" + std::string(name) + "'. Unsupported layer type on Lumeq v1.");
  }
  // Quill_v1 refuses every layer, whether valid on v1 or already unsupported.
  for (const Layer* layer : {&conv.layer(), &fc.layer(), g["add"].get()}) {
    EXPECT_EQ(message(*layer, Quill_v1), "Cannot map layer '" + layer->get_name() +
                                             "'. Quill_v1 is not supported on this version. Please install lumeq "
                                             "2.0.5 instead.");
  }
}

// conv_params with 2x2 max pooling at stride 2. The changes are applied last, so they can override
// the pooling fields too.
Params max_pooling(const Params& changes = {}) {
  return conv_params(v1test::with({{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2},
                                   {"pooling_stride_x", 2}, {"pooling_stride_y", 2}},
                                  changes));
}

// check_layer_sequence sees only the listed layers, in list order, so each call below tests one
// candidate run.
TEST(V1Checker, LayerSequences) {
  Checker c;
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 3, 4), "in");
  g.add(LayerType::Convolutional, max_pooling(), "pool");
  g.add(LayerType::Convolutional, conv_params(), "conv");
  g.add(LayerType::Convolutional, max_pooling(), "pool2");
  g.add(LayerType::FullyConnected, dense_params(), "fc");
  const auto check = [&](const std::vector<std::string>& names) {
    const std::vector<std::shared_ptr<Layer>> run = g.list(names);
    return c.checker.check_layer_sequence(run.begin(), run.end(), KX400_v1).to_string();
  };
  const std::string last =
      "A convolutional or separable convolutional layer with max pooling cannot be the last layer of a sequence.";
  // A max-pooled convolution is refused as the last layer of a run, whether it is the only layer
  // or comes after other layers.
  EXPECT_EQ(check({"pool"}), "Cannot map layer 'pool'. " + last);
  EXPECT_EQ(check({"pool", "conv", "pool2"}), "Cannot map layer 'pool2'. " + last);
  EXPECT_EQ(check({"pool", "conv"}), "Success.");
  // The error names the following layer and points back to the pooled producer inside the same
  // run.
  EXPECT_EQ(check({"pool2", "fc"}),
            "Cannot map layer 'fc'. A convolutional or separable convolutional layer with max pooling must be "
            "followed by another convolutional or separable convolutional layer. Layer 'pool2' has max pooling.");
  EXPECT_EQ(check({"fc"}), "Success.");  // its max-pooling producer ended an earlier run
}

TEST(V1Checker, LayerMappingsAndInputWidths) {
  Checker c;
  OneLayer conv(LayerType::Convolutional, conv_params(), 64, 8, 3, 4);
  // A CNP with 8 filters whose partition and read window are both `width` columns starting at x,
  // over all 8 rows and 3 channels. The NP index cycles as x % 4.
  const auto np = [](uint32_t x, uint32_t width) {
    return cnp({1, 1, static_cast<uint8_t>(x % 4)}, 0, 8, NpSpace(x, 0, Shape{width, 8, 3}),
               NpSpace(x, 0, Shape{width, 8, 3}));
  };
  const auto check = [&](const Layer& layer, const std::vector<hw::Component>& components) {
    return c.checker.check_layer_mappings(layer, components, false).message;
  };
  // Widths up to 32 pass.
  for (uint32_t width : {29u, 32u}) {
    EXPECT_EQ(check(conv.layer(), {np(0, width)}), "Success.") << width;
  }
  // 33 columns gives an input length of 36, past the limit of 32.
  EXPECT_EQ(check(conv.layer(), {np(0, 33)}), "The input length 36 exceeds the maximum value for NP input width: 32.");
  EXPECT_EQ(check(conv.layer(), {np(0, 40), np(40, 34)}),
            "The input length 36 exceeds the maximum value for NP input width: 32.");  // the last offender

  OneLayer fc(LayerType::FullyConnected, dense_params(), 1, 1, 64, 1);
  EXPECT_EQ(check(fc.layer(), {hw::Component(hw::Type::FNP3, kNp)}), "Success.");
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 3), "in");
  g.add(LayerType::Conv2D, testing::conv_params(3), "conv2d");
  g.add(LayerType::Add, testing::add_params(), "add", {"conv2d", "in"});
  // With no components, the Add layer falls to the unknown-type message, not to a width rule.
  EXPECT_EQ(check(*g["add"], {}), "unknown Layer type.");

  // The kind's own placement rules come first (Quill_v2: odd filter groups).
  OneLayer one_channel(LayerType::Convolutional, conv_params({{"filters", 32}}), 8, 8, 1, 4);
  const NpSpace whole(0, 0, Shape{8, 8, 1});
  // 24 / 8 = 3 and 8 / 8 = 1 are both odd, so the rule fails once per NP and the two messages are
  // joined.
  EXPECT_EQ(check(one_channel.layer(), {cnp(kNp, 0, 24, whole, whole), cnp({1, 1, 1}, 24, 8, whole, whole)}),
            "With one input channel, the number of neurons per NP / 8 must be even. With one input channel, the "
            "number of neurons per NP / 8 must be even.");
}

TEST(V1Checker, FitQueries) {
  Checker c;
  // 10752 words fit a CNP1 single buffer but not its dual buffers. Half as many, 5376, fit the
  // dual buffers of a CNP2.
  EXPECT_TRUE(c.checker.is_sram_input_fit_single_buffer(hw::Type::CNP1, 10752, 4, 1, 0, 8, 0));
  EXPECT_FALSE(c.checker.is_sram_input_fit_dual_buffer(hw::Type::CNP1, 10752, 4, 1, 0, 8, 0));
  EXPECT_TRUE(c.checker.is_sram_input_fit_dual_buffer(hw::Type::CNP2, 5376, 4, 1, 0, 8, 0));
  OneLayer conv(LayerType::Convolutional, conv_params({{"kernel_width", 5}, {"kernel_height", 5},
                                                       {"pool_type", 1}, {"pooling_width", 2},
                                                       {"pooling_height", 2}, {"pooling_stride_x", 2},
                                                       {"pooling_stride_y", 2}, {"filters", 64}}),
                8, 8, 3, 4);
  // With a 5x5 kernel and 2x2 pooling, the split parameters still report all 64 filters.
  const NpSplitParamsInterface split = c.checker.np_split_params(hw::Type::CNP1, *conv.layer().params());
  EXPECT_EQ(split.filters, 64u);
  EXPECT_TRUE(c.checker.is_weights_size_fit_np(conv.layer(), 64));
  OneLayer fc(LayerType::FullyConnected, dense_params(10), 1, 1, 100, 1);
  // Apart from fnp3_sram_words, the constraints are default-constructed. 79 words is one short of
  // the 80 FNP words this 10-unit, 100-input layer needs, so the layer is FNP3-compatible but
  // fails the SRAM size check.
  HardwareConstraints tight;
  tight.fnp3_sram_words = 79;
  EXPECT_TRUE(c.checker.is_fnp3_compatible(fc.layer()));
  EXPECT_FALSE(c.checker.check_fnp3_sram_size(tight, fc.layer()));
}

}  // namespace
}  // namespace lumeq
