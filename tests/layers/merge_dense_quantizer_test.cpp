/*
 * Covers the Add, Concatenate, Dense1D, Quantizer and Dequantizer layers. Each test first runs a
 * parameter table through expect_refusals against valid_params, then builds layers behind
 * InputData sources with link. It checks output shapes, bit widths, signedness, MAC counts and
 * variable sets. It then builds fresh layers with bad inbounds and checks the exact message and
 * exception type for wrong inbound counts, shapes, signs and bit widths. Where a row changes two
 * keys, the message that comes back shows which check the layer runs first.
 */
#include <gtest/gtest.h>

#include "layer_test_util.h"

namespace lumeq {
namespace {

using namespace testing_util;

// A built layer with a given output shape, bit width and sign.
std::shared_ptr<Layer> source(const Shape& shape, int bits, bool is_signed) {
  // The shape is read as width, height and channels, and the bool becomes the 0/1 input_signed
  // flag.
  return input_data(shape[0], shape[1], shape[2], bits, is_signed ? 1 : 0);
}

TEST(Add, ParameterChecks) {
  // The first row zeroes both bit widths and expects the output_bits message, so output_bits is
  // checked first. activation=0 is accepted, while activation=1 is a runtime_error that lists the
  // accepted keys.
  const std::vector<Refusal> rows = {
      {{{"output_bits", 0}, {"buffer_bits", 0}}, "The output_bits parameter must be between 1 and 32."},
      {{{"output_bits", 33}}, "The output_bits parameter must be between 1 and 32."},
      {{{"buffer_bits", 33}}, "The buffer_bits parameter must be between 1 and 32."},
      {{{"activation", 0}}, ""},
      {{{"activation", 1}}, "Expected keys : {buffer_bits, output_bits, post_op_buffer_bits, } received "
                            "{activation, buffer_bits, output_bits, post_op_buffer_bits, }",
       true},
      {{}, "Key output_bits not found", false, {"output_bits"}},
  };
  expect_refusals(LayerType::Add, valid_params(LayerType::Add), rows);
  // activation=0 is dropped and post_op_buffer_bits is added with 32, leaving three sorted keys.
  const auto add = make(LayerType::Add, {{"output_bits", 8}, {"buffer_bits", 32}, {"activation", 0}});
  EXPECT_EQ(add->params()->keys(), (std::vector<std::string>{"buffer_bits", "output_bits", "post_op_buffer_bits"}));
  EXPECT_EQ(add->params()->get("post_op_buffer_bits"), 32);
}

TEST(Add, Build) {
  // A signed and an unsigned 4x4x16 source give a 4x4x16 output with one shift per channel (16)
  // and no MACs.
  const auto add = link(make(LayerType::Add, valid_params(LayerType::Add)),
                        {source(Shape{4, 4, 16}, 8, true), source(Shape{4, 4, 16}, 8, false)});
  EXPECT_EQ(add->output_dimensions(), (Shape{4, 4, 16}));
  expect_variables(*add, {{"a_shift", TensorType::uint8, Shape{16}},
                          {"b_shift", TensorType::uint8, Shape{16}},
                          {"output_shift", TensorType::int8, Shape{16}}});
  EXPECT_EQ(add->get_macs(), 0u);

  // A fresh layer per call, because each failed build must start clean. The name "a" shows up in
  // the inbound-count message.
  auto add32 = [] { return make(LayerType::Add, {{"output_bits", 32}, {"buffer_bits", 32}}, "a"); };
  expect_error<std::invalid_argument>(
      [&] { add32()->build({source(Shape{4, 4, 1}, 4, false), source(Shape{4, 4, 1}, 4, false)}); },
      "when incoming layers' outputs are both unsigned, Add layer's maximum output_bits is 31.");
  EXPECT_NO_THROW(add32()->build({source(Shape{4, 4, 1}, 4, false), source(Shape{4, 4, 1}, 8, true)}));
  // A 9-bit input exceeds the 8-bit limit on inbounds and is a runtime_error, not an
  // invalid_argument.
  expect_error<std::runtime_error>(
      [&] { add32()->build({source(Shape{4, 4, 1}, 9, true), source(Shape{4, 4, 1}, 8, true)}); },
      "Add layer cannot be added if incoming layers' outputs requires more than 8 bits.");
  expect_error<std::invalid_argument>(
      [&] { add32()->build({source(Shape{4, 4, 16}, 8, true), source(Shape{4, 4, 8}, 8, true)}); },
      "All Add inputs should have the same output_size.");
  // The vector repeats one source pointer `count` times; 1 and 3 both fail the exactly-2 rule.
  for (size_t count : {1u, 3u}) {
    std::vector<std::shared_ptr<Layer>> inbounds(count, source(Shape{4, 4, 1}, 8, true));
    expect_error<std::invalid_argument>([&] { add32()->build(inbounds); }, "a must have exactly 2 inbound layers");
  }
}

TEST(Concatenate, KeysAndBuild) {
  // A stray key could later change the layer's class through a model file.
  expect_error<std::runtime_error>([] { make(LayerType::Concatenate, {{"layer_type", 6}}); },
                                   "Expected keys : {} received {layer_type, }");
  auto concat = [] { return make(LayerType::Concatenate, {}, "c"); };
  // Channels add up, 8 + 24 = 32, while the first two dimensions and the bit width of 8 pass
  // through unchanged. No variables are created.
  const auto joined = link(concat(), {source(Shape{4, 4, 8}, 8, true), source(Shape{4, 4, 24}, 8, true)});
  EXPECT_EQ(joined->output_dimensions(), (Shape{4, 4, 32}));
  EXPECT_EQ(joined->output_bits(), 8);
  EXPECT_TRUE(joined->variables().names().empty());

  expect_error<std::invalid_argument>(
      [&] { concat()->build({source(Shape{4, 4, 8}, 8, true), source(Shape{4, 5, 8}, 8, true)}); },
      "All Concatenate inbound layers should produce output shapes with the same first two dimensions");
  // The second source differs in both sign and bits, and the sign message wins, so signs are
  // compared before bits.
  expect_error<std::invalid_argument>(
      [&] { concat()->build({source(Shape{4, 4, 8}, 8, true), source(Shape{4, 4, 8}, 4, false)}); },
      "All Concatenate inbound layers should produce the same signs");
  expect_error<std::invalid_argument>(
      [&] { concat()->build({source(Shape{4, 4, 8}, 8, true), source(Shape{4, 4, 8}, 16, true)}); },
      "All Concatenate inbound layers should have the same output_bits");
  expect_error<std::invalid_argument>(
      [&] { concat()->build({source(Shape{4, 4, 8}, 32, false), source(Shape{4, 4, 8}, 32, false)}); },
      "when incoming layers' outputs are both unsigned, Concatenate layer's maximum output_bits is 31");
  EXPECT_NO_THROW(concat()->build({source(Shape{4, 4, 8}, 32, true), source(Shape{4, 4, 8}, 32, true)}));
  expect_error<std::invalid_argument>([&] { concat()->build({source(Shape{4, 4, 8}, 8, true)}); },
                                      "c must have exactly 2 inbound layers");
}

TEST(Dense1D, ParameterChecks) {
  // units 0 together with output_bits 0 reports units, so units is checked first. Erasing
  // activation gives a runtime_error whose received list already holds the two keys the layer
  // adds.
  const std::vector<Refusal> rows = {
      {{{"units", 0}, {"output_bits", 0}}, "The units parameter must be strictly positive"},
      {{{"units", -3}}, "The units parameter must be strictly positive"},
      {{{"buffer_bits", 33}}, "The buffer_bits parameter must be between 1 and 32."},
      {{}, "Expected keys : {activation, buffer_bits, output_bits, post_op_buffer_bits, units, weights_bits, } "
           "received {buffer_bits, output_bits, post_op_buffer_bits, units, weights_bits, }",
       true, {"activation"}},
  };
  expect_refusals(LayerType::Dense1D, valid_params(LayerType::Dense1D), rows);
  const auto dense = make(LayerType::Dense1D, valid_params(LayerType::Dense1D));
  EXPECT_EQ(dense->params()->get("post_op_buffer_bits"), 32);
  EXPECT_EQ(dense->params()->get("weights_bits"), 8);
}

TEST(Dense1D, Build) {
  // Behind a layer that is not an InputData the input shape stays 3-D.
  Params conv_params = valid_params(LayerType::Conv2D);
  conv_params["filters"] = 16;
  const auto conv = link(make(LayerType::Conv2D, conv_params), {input_data(6, 6, 3)});
  Params params = valid_params(LayerType::Dense1D);
  // weights_bits 2 is stored as int4, as the weights row below shows.
  params["weights_bits"] = 2;
  const auto dense = link(make(LayerType::Dense1D, params), {conv});
  // After a Conv2D the input keeps its 4x4x16 shape, yet the weights see 4*4*16 = 256 inputs. That
  // gives 256x10 weights, 2560 MACs and one input_shift per input. activation 0 means no max_value
  // pair.
  EXPECT_EQ(dense->input_dimensions(), std::vector<Shape>{(Shape{4, 4, 16})});
  EXPECT_EQ(dense->output_dimensions(), (Shape{1, 1, 10}));
  EXPECT_EQ(dense->get_macs(), 2560u);
  expect_variables(*dense, channel_variables(10, false, {{"weights", TensorType::int4, Shape{256, 10}},
                                                        {"input_shift", TensorType::uint8, Shape{256}}}));

  // Behind an InputData the 28x28x1 input is flattened to 1x1x784, giving 784x10 int8 weights at
  // the default 8 bits and 784*10 = 7840 MACs.
  const auto flat = link(make(LayerType::Dense1D, valid_params(LayerType::Dense1D)), {input_data(28, 28, 1)});
  EXPECT_EQ(flat->input_dimensions(), std::vector<Shape>{(Shape{1, 1, 784})});
  EXPECT_EQ(flat->variables().get("weights")->dimensions(), (Shape{784, 10}));
  EXPECT_EQ(flat->variables().get("weights")->type(), TensorType::int8);
  EXPECT_EQ(flat->get_macs(), 7840u);
  const auto alone = make(LayerType::Dense1D, valid_params(LayerType::Dense1D), "d");
  expect_error<std::invalid_argument>([&] { alone->build({conv, conv}); }, "d must have exactly 1 inbound layer");
}

TEST(Quantizer, ParametersShapesAndVariables) {
  // Row one is a bitwidth error despite the extra key, so the bitwidth check comes before the
  // key-set check. Rows three and four show width is checked before height, and height before
  // channels. Zero and negative values get different messages.
  const std::vector<Refusal> rows = {
      {{{"output_bits", 2}, {"extra", 1}}, "The parameter bitwidth should be 4 or 8."},
      {{{"output_bits", 16}}, "The parameter bitwidth should be 4 or 8."},
      {{{"input_height", 0}, {"input_channels", 0}}, "Parameter input_height cannot be 0."},
      {{{"input_width", 0}, {"input_height", 0}}, "Parameter input_width cannot be 0."},
      {{{"input_width", -1}, {"channels_first", 1}}, "Parameter input_width must be strictly positive."},
      {{}, "Expected keys : {channels_first, input_channels, input_height, input_width, output_bits, "
           "output_signed, } received {input_channels, input_height, input_width, output_bits, output_signed, }",
       true, {"channels_first"}},
  };
  expect_refusals(LayerType::Quantizer, valid_params(LayerType::Quantizer), rows);

  // The shapes are known without a build: width 32, height 24, 3 channels, float input (32 bits)
  // quantized to signed 8 bits. There is one scale and one zero point per channel, and scales
  // start at 1.0.
  const auto q = make(LayerType::Quantizer, valid_params(LayerType::Quantizer));
  EXPECT_EQ(q->input_dimensions(), std::vector<Shape>{(Shape{32, 24, 3})});
  EXPECT_EQ(q->output_dimensions(), (Shape{32, 24, 3}));
  EXPECT_EQ(q->input_bits(), 32);
  EXPECT_EQ(q->output_bits(), 8);
  EXPECT_TRUE(q->output_signed());
  expect_variables(*q, {{"scales", TensorType::float32, Shape{3}}, {"zero_points", TensorType::uint8, Shape{3}}});
  EXPECT_EQ(q->variables().get("scales")->data<float>()[2], 1.0f);
  // A build with no inbounds is accepted; any inbound is refused.
  q->build({});
  expect_error<std::runtime_error>([&] { q->build({input_data(2, 2, 2)}); }, "Quantizer must be first layer.");

  Params first = valid_params(LayerType::Quantizer);
  first["channels_first"] = 1;
  first["output_signed"] = 0;
  // With channels_first the first dimension (32) is read as channels, so {32,24,3} becomes
  // {24,3,32} and there are 32 zero points.
  const auto turned = make(LayerType::Quantizer, first);
  EXPECT_EQ(turned->output_dimensions(), (Shape{24, 3, 32}));
  EXPECT_EQ(turned->variables().get("zero_points")->dimensions(), Shape{32});
  EXPECT_FALSE(turned->output_signed());
}

TEST(Dequantizer, KeysAndBuild) {
  // A stray key is refused, just as for Concatenate.
  expect_error<std::runtime_error>([] { make(LayerType::Dequantizer, {{"layer_type", 3}}); },
                                   "Expected keys : {} received {layer_type, }");
  const auto dense = link(make(LayerType::Dense1D, valid_params(LayerType::Dense1D)), {input_data(2, 2, 1)});
  // The Dequantizer keeps the Dense1D's 1x1x10 shape, with one float scale per channel starting at
  // 1.0 (index 9 is the last). It reports 0 output bits and a signed output.
  const auto deq = link(make(LayerType::Dequantizer, {}), {dense});
  EXPECT_EQ(deq->output_dimensions(), (Shape{1, 1, 10}));
  expect_variables(*deq, {{"scales", TensorType::float32, Shape{10}}});
  EXPECT_EQ(deq->variables().get("scales")->data<float>()[9], 1.0f);
  EXPECT_EQ(deq->output_bits(), 0);
  EXPECT_TRUE(deq->output_signed());
  const auto twice = make(LayerType::Dequantizer, {}, "dq");
  // Passing the same inbound twice still counts as two and is refused.
  expect_error<std::invalid_argument>([&] { twice->build({dense, dense}); }, "dq must have exactly 1 inbound layer");
}

}  // namespace
}  // namespace lumeq
