/*
 * Covers the temporal layers: BufferTempConv and its depthwise variant, StatefulRecurrent, and
 * WispPostProcessing. Parameter tables run through expect_refusals to fix ranges, the order of
 * checks and the accepted key sets, including the keys the layers add or silently drop. Build
 * tests chain layers with link behind InputData sources and compare output shapes, MAC counts and
 * variable sets. Build failures use fresh or reused named layers so the messages carry a known
 * name.
 */
#include <gtest/gtest.h>

#include "layer_test_util.h"

namespace lumeq {
namespace {

using namespace testing_util;

TEST(BufferTempConv, ParameterChecks) {
  // filters 0 with fifo_size 1 reports filters first. fifo_size accepts 2 to 10 inclusive, as the
  // boundary rows show. post_op_buffer_bits is not in valid_params but is an accepted key.
  const std::vector<Refusal> rows = {
      {{{"filters", 0}, {"fifo_size", 1}}, "The filters parameter must be strictly positive."},
      {{{"filters", -1}}, "The filters parameter must be strictly positive."},
      {{{"fifo_size", 1}}, "fifo_size must be between 2 and 10."},
      {{{"fifo_size", 11}}, "fifo_size must be between 2 and 10."},
      {{{"fifo_size", 2}}, ""},
      {{{"fifo_size", 10}, {"weights_bits", 4}}, ""},
      {{{"post_op_buffer_bits", 33}}, "The post_op_buffer_bits parameter must be between 1 and 32."},
      {{}, "Key fifo_size not found", false, {"fifo_size"}},
      {{}, "Expected keys : {activation, buffer_bits, fifo_size, filters, output_bits, post_op_buffer_bits, "
           "weights_bits, } received {buffer_bits, fifo_size, filters, output_bits, post_op_buffer_bits, "
           "weights_bits, }",
       true, {"activation"}},
  };
  expect_refusals(LayerType::BufferTempConv, valid_params(LayerType::BufferTempConv), rows);
  // The depthwise variant shares the fifo_size range but takes no filters key.
  expect_refusals(LayerType::DepthwiseBufferTempConv, valid_params(LayerType::DepthwiseBufferTempConv),
                  {{{{"fifo_size", 0}}, "fifo_size must be between 2 and 10."},
                   {{{"filters", 3}}, "Expected keys : {activation, buffer_bits, fifo_size, output_bits, "
                                      "post_op_buffer_bits, weights_bits, } received {activation, buffer_bits, "
                                      "fifo_size, filters, output_bits, post_op_buffer_bits, weights_bits, }",
                    true}});
}

TEST(BufferTempConv, Build) {
  Params params = valid_params(LayerType::BufferTempConv);
  // weights_bits 4 is still stored as int8 weights.
  params["weights_bits"] = 4;
  const auto conv = link(make(LayerType::BufferTempConv, params), {input_data(8, 8, 16)});
  // With 16 input channels and fifo_size 5, the weights span 5*16 = 80 inputs per filter. That
  // gives 1x1x80x32 weights and 8*8*80*32 = 163840 MACs; activation 1 adds the max_value pair.
  EXPECT_EQ(conv->output_dimensions(), (Shape{8, 8, 32}));
  EXPECT_EQ(conv->get_macs(), 163840u);
  EXPECT_FALSE(conv->is_depthwise());
  expect_variables(*conv, channel_variables(32, true, {{"weights", TensorType::int8, Shape{1, 1, 80, 32}},
                                                      {"input_shift", TensorType::uint8, Shape{16}}}));

  const auto depthwise =
      link(make(LayerType::DepthwiseBufferTempConv, valid_params(LayerType::DepthwiseBufferTempConv)),
           {input_data(8, 8, 16)});
  EXPECT_TRUE(depthwise->is_depthwise());
  // Depthwise keeps 16 channels: weights are 1x1x5x16 and MACs are 8*8*5*16 = 5120.
  EXPECT_EQ(depthwise->output_dimensions(), (Shape{8, 8, 16}));
  EXPECT_EQ(depthwise->get_macs(), 5120u);
  EXPECT_EQ(depthwise->variables().get("weights")->dimensions(), (Shape{1, 1, 5, 16}));
  EXPECT_EQ(depthwise->variables().get("bias")->dimensions(), Shape{16});

  const auto alone = make(LayerType::BufferTempConv, valid_params(LayerType::BufferTempConv), "btc");
  expect_error<std::invalid_argument>([&] { alone->build({}); }, "btc must have exactly 1 inbound layer");
}

TEST(StatefulRecurrent, ParameterChecks) {
  // upshape and downshape equal to 1 are accepted, while upshape 2 is a key-set runtime_error.
  // With subsample and stateful_channels both 0, subsample is reported first.
  const std::vector<Refusal> rows = {
      {{{"upshape", 1}, {"downshape", 1}}, ""},
      {{{"upshape", 2}}, "Expected keys : {activation, buffer_bits, internal_state_bits, output_bits, "
                         "output_channels, post_op_buffer_bits, stateful_channels, subsample, } received "
                         "{activation, buffer_bits, internal_state_bits, output_bits, output_channels, "
                         "post_op_buffer_bits, stateful_channels, subsample, upshape, }",
       true},
      {{{"subsample", 0}, {"stateful_channels", 0}}, "The subsample parameter must be strictly positive."},
      {{{"stateful_channels", -1}}, "The stateful_channels parameter must be strictly positive."},
      {{{"output_channels", 0}}, "The output_channels parameter must be strictly positive."},
      {{{"buffer_bits", 0}}, "The buffer_bits parameter must be between 1 and 32."},
      {{{"output_bits", 33}}, "The output_bits parameter must be between 1 and 32."},
      {{{"internal_state_bits", 33}}, "The internal_state_bits parameter must be between 1 and 32."},
      {{}, "Key post_op_buffer_bits not found", false, {"post_op_buffer_bits"}},
      {{}, "Expected keys : {activation, buffer_bits, internal_state_bits, output_bits, output_channels, "
           "post_op_buffer_bits, stateful_channels, subsample, } received {activation, buffer_bits, output_bits, "
           "output_channels, post_op_buffer_bits, stateful_channels, subsample, }",
       true, {"internal_state_bits"}},
  };
  expect_refusals(LayerType::StatefulRecurrent, valid_params(LayerType::StatefulRecurrent), rows);
  Params tolerated = valid_params(LayerType::StatefulRecurrent);
  tolerated["upshape"] = tolerated["downshape"] = 1;
  const auto layer = make(LayerType::StatefulRecurrent, tolerated);
  EXPECT_FALSE(layer->params()->has("upshape"));
  EXPECT_FALSE(layer->params()->has("downshape"));
}

TEST(StatefulRecurrent, BuildsChains) {
  // The 1x16x8 input has 16 steps in its second dimension. With subsample 2, that becomes 8 steps
  // of output_channels (32). in_proj maps 8 input channels to 64 stateful channels; A_real and
  // A_imag are int16 per stateful channel; new_state_scale starts at 1.
  const auto first = link(make(LayerType::StatefulRecurrent, valid_params(LayerType::StatefulRecurrent), "s1"),
                          {input_data(1, 16, 8)});
  EXPECT_EQ(first->output_dimensions(), (Shape{1, 8, 32}));
  EXPECT_EQ(first->get_macs(), 28672u);
  expect_variables(*first, {{"in_proj", TensorType::int8, Shape{8, 64}},
                            {"A_real", TensorType::int16, Shape{64}},
                            {"A_imag", TensorType::int16, Shape{64}},
                            {"out_proj", TensorType::int8, Shape{64, 32}},
                            {"bias", TensorType::int8, Shape{32}},
                            {"bias_shift", TensorType::uint8, Shape{32}},
                            {"input_shift", TensorType::uint8, Shape{8}},
                            {"new_state_shift", TensorType::int8, Shape{64}},
                            {"internal_state_outputs_shift", TensorType::int8, Shape{64}},
                            {"new_state_scale", TensorType::uint8, Shape{64}},
                            {"output_scales", TensorType::uint8, Shape{32}},
                            {"output_shift", TensorType::int8, Shape{32}}});
  EXPECT_EQ(first->variables().get("new_state_scale")->data<uint8_t>()[63], 1);

  Params next_params = valid_params(LayerType::StatefulRecurrent);
  // subsample 1 behind the first layer keeps 8 steps, and in_proj takes the first layer's 32
  // output channels.
  next_params["subsample"] = 1;
  const auto second = link(make(LayerType::StatefulRecurrent, next_params), {first});
  EXPECT_EQ(second->variables().get("in_proj")->dimensions(), (Shape{32, 64}));
  EXPECT_EQ(second->output_dimensions(), (Shape{1, 8, 32}));

  // The same layer "odd" is reused after each failed build.
  const auto odd = make(LayerType::StatefulRecurrent, valid_params(LayerType::StatefulRecurrent), "odd");
  // 15 steps cannot be split by subsample 2, so this is a runtime_error.
  expect_error<std::runtime_error>([&] { odd->build({input_data(1, 15, 8)}); },
                                   "Input time dimension (15) must be divisible by subsample (2.");
  const auto dense = link(make(LayerType::Dense1D, valid_params(LayerType::Dense1D)), {input_data(1, 16, 8)});
  expect_error<std::invalid_argument>(
      [&] { odd->build({dense}); },
      "odd : Inbound must be InputData for the first StatefulRecurrent layer. Otherwise it should be another "
      "StatefulRecurrent layer.");
  expect_error<std::invalid_argument>([&] { odd->build({first, first}); }, "odd must have exactly 1 inbound layer");
}

TEST(WispPostProcessing, ParametersAndBuild) {
  // buffer_bits accepts 1 to 44; an output_bits key is refused as outside the key set.
  expect_refusals(LayerType::WispPostProcessing, valid_params(LayerType::WispPostProcessing),
                  {{{{"buffer_bits", 1}}, ""},
                   {{{"buffer_bits", 45}}, "The buffer_bits parameter must be between 1 and 44."},
                   {{{"buffer_bits", 0}}, "The buffer_bits parameter must be between 1 and 44."},
                   {{{"output_bits", 8}}, "Expected keys : {buffer_bits, } received {buffer_bits, output_bits, }",
                    true}});

  // Each call builds a fresh "rec" with 1x8x32 output at the given bit width.
  auto recurrent = [](int output_bits) {
    Params params = valid_params(LayerType::StatefulRecurrent);
    params["output_bits"] = output_bits;
    return link(make(LayerType::StatefulRecurrent, params, "rec"), {input_data(1, 16, 8)});
  };
  auto wisp = [] { return make(LayerType::WispPostProcessing, valid_params(LayerType::WispPostProcessing), "w"); };
  // A signed 16-bit 1x8x32 input, matching rec's output shape.
  const auto data = input_data(1, 8, 32, 16, 1);
  const auto rec = recurrent(32);
  // The inbounds are given as data then rec, but the built layer lists rec first.
  const auto layer = link(wisp(), {data, rec});
  ASSERT_EQ(layer->inbound_layers().size(), 2u);
  EXPECT_EQ(layer->inbound_layers()[0], rec);
  EXPECT_EQ(layer->inbound_layers()[1], data);
  // It reduces 1x8x32 to 1x1x32 with 32-entry variables and no MACs.
  EXPECT_EQ(layer->output_dimensions(), (Shape{1, 1, 32}));
  EXPECT_EQ(layer->get_macs(), 0u);
  expect_variables(*layer, {{"input_scales", TensorType::uint16, Shape{32}},
                            {"input_shift", TensorType::int8, Shape{32}},
                            {"threshold", TensorType::uint16, Shape{32}}});

  // The recurrent output must be above 16 bits: 16 is refused and 17 is accepted.
  expect_error<std::runtime_error>([&] { wisp()->build({recurrent(16), data}); },
                                   "The StatefulRecurrent inbound layer ('rec') of a WispPostProcessing must have "
                                   "output bits > 16.");
  EXPECT_NO_THROW(wisp()->build({recurrent(17), data}));
  // An unsigned 16-bit input and a signed 8-bit input both fail the signed 16-bit rule.
  for (const auto& wrong : {input_data(1, 8, 32, 16, 0), input_data(1, 8, 32, 8, 1)}) {
    expect_error<std::runtime_error>([&] { wisp()->build({rec, wrong}); },
                                     "The InputData inbound layer ('input') of a WispPostProcessing must be signed "
                                     "16-bit.");
  }
  expect_error<std::invalid_argument>([&] { wisp()->build({rec, input_data(1, 4, 32, 16, 1)}); },
                                      "All WispPostProcessing inputs should have the same output_size.");
  // Two InputData inbounds lack the StatefulRecurrent and are refused.
  expect_error<std::runtime_error>(
      [&] { wisp()->build({data, data}); },
      "WispPostProcessing requires two inbounds layers of type StatefulRecurrent and InputData.");
  expect_error<std::invalid_argument>([&] { wisp()->build({rec}); }, "w must have exactly 2 inbound layers");
}

}  // namespace
}  // namespace lumeq
