/*
 * Checks the InputData and FullyConnected layers: the order and messages of their parameter
 * refusals, the shapes, bitwidths and variables they yield, and the inbound layers each accepts.
 * It also checks that FullyConnected sees learning parameters set on it only while the caller
 * still holds them.
 */
#include <gtest/gtest.h>

#include "layer_test_util.h"

namespace lumeq {
namespace {

using namespace testing_util;

TEST(InputData, ParameterChecksInOrder) {
  // input_bits 256 gets the zero message, while 33 and -8 get the range message. With both
  // input_width and input_signed removed, the missing width is reported first. Removing only
  // input_signed fails the key set check instead.
  const std::vector<Refusal> rows = {
      {{{"input_bits", 0}, {"input_width", 0}}, "Parameter input_bits cannot be 0."},
      {{{"input_bits", 256}}, "Parameter input_bits cannot be 0."},
      {{{"input_bits", 33}}, "The input_bits parameter must be between 1 and 32."},
      {{{"input_bits", -8}}, "The input_bits parameter must be between 1 and 32."},
      {{{"input_width", 0}, {"input_height", 0}}, "Parameter input_width cannot be 0."},
      {{{"input_channels", 0}}, "Parameter input_channels cannot be 0."},
      {{{"input_height", -1}}, "Parameter input_height must be strictly positive."},
      {{}, "Key input_width not found", false, {"input_width", "input_signed"}},
      {{}, "Expected keys : {input_bits, input_channels, input_height, input_signed, input_width, } received "
           "{input_bits, input_channels, input_height, input_width, }",
       true, {"input_signed"}},
  };
  expect_refusals(LayerType::InputData, valid_params(LayerType::InputData), rows);
}

TEST(InputData, ShapesBitsAndSign) {
  // InputData passes its input shape through unchanged and holds no variables.
  const auto layer = make(LayerType::InputData, {{"input_bits", 8}, {"input_width", 32}, {"input_height", 32},
                                                 {"input_channels", 3}, {"input_signed", 0}});
  EXPECT_EQ(layer->input_dimensions(), std::vector<Shape>{(Shape{32, 32, 3})});
  EXPECT_EQ(layer->output_dimensions(), (Shape{32, 32, 3}));
  EXPECT_FALSE(layer->output_signed());
  EXPECT_EQ(layer->input_bits(), 8);
  EXPECT_EQ(layer->output_bits(), 8);
  EXPECT_TRUE(layer->variables().names().empty());
  layer->build({});
  EXPECT_EQ(layer->get_macs(), 0u);
}

TEST(InputData, BehindAQuantizerSignAndBitsMustMatch) {
  // The 8-bit signed quantizer in front fixes what the InputData must declare.
  const auto quantizer = link(make(LayerType::Quantizer, {{"output_bits", 8}, {"input_width", 4}, {"input_height", 4},
                                                          {"input_channels", 2}, {"output_signed", 1},
                                                          {"channels_first", 0}}),
                              {});
  auto input = [](int bits, int is_signed) {
    return make(LayerType::InputData, {{"input_bits", bits}, {"input_width", 4}, {"input_height", 4},
                                       {"input_channels", 2}, {"input_signed", is_signed}});
  };
  // An unsigned declaration is refused on sign and a 4-bit signed one on bitwidth; only 8-bit
  // signed matches.
  expect_error<std::runtime_error>([&] { input(8, 0)->build({quantizer}); },
                                   "InputData sign incompatible with previous layer.");
  expect_error<std::runtime_error>([&] { input(4, 1)->build({quantizer}); },
                                   "InputData bitwidth incompatible with previous layer.");
  EXPECT_NO_THROW(input(8, 1)->build({quantizer}));
  const auto other = input(8, 1);
  // An InputData in front is refused even when its bits and sign match.
  expect_error<std::runtime_error>([&] { other->build({input_data(4, 4, 2, 8, 1)}); },
                                   "Input layers cannot have inbound layers other than a Quantizer.");
}

TEST(FullyConnected, ParameterChecksInOrder) {
  // Units 0 is reported before a bad act_bits, and -5 gets the same zero message.
  const std::vector<Refusal> rows = {
      {{{"units", 0}, {"act_bits", 3}}, "Parameter num_neurons cannot be 0."},
      {{{"units", -5}}, "Parameter num_neurons cannot be 0."},
      {{{"act_bits", 3}}, "act_bits must be 1, 2 or 4. Receives act_bits=3."},
      {{{"act_bits", 4}, {"weights_bits", 3}}, "The weight bitwidth must be 1, 2, 4 or 8. Receives weights_bits=3."},
      {{}, "Expected keys : {act_bits, activation, units, weights_bits, } received {act_bits, units, weights_bits, }",
       true, {"activation"}},
  };
  expect_refusals(LayerType::FullyConnected, valid_params(LayerType::FullyConnected), rows);
}

TEST(FullyConnected, BuildAndInboundChecks) {
  const auto layer = make(LayerType::FullyConnected, valid_params(LayerType::FullyConnected), "fc");
  expect_error<std::invalid_argument>([&] { layer->build({}); }, "fc must have exactly 1 inbound layer");
  expect_error<std::runtime_error>(
      [&] { layer->build({input_data(5, 4, 3, 8)}); },
      "FullyConnected cannot be added if previous layer's output requires more than 4 bits.");
  expect_error<std::invalid_argument>([&] { layer->build({input_data(5, 4, 3, 4, 1)}); },
                                      "FullyConnected inbound layer must output unsigned inputs.");
  link(layer, {input_data(5, 4, 3, 4)});
  // The 5x4x3 input flattens to 60 values, so the weights map 60 inputs to the 10 units. The valid
  // weights_bits stores them as single bits.
  EXPECT_EQ(layer->output_dimensions(), (Shape{1, 1, 10}));
  expect_variables(*layer, {{"threshold", TensorType::int32, Shape{10}},
                            {"act_step", TensorType::float32, Shape{10}},
                            {"weights", TensorType::bit, Shape{10, 60, 1, 1}, Dense::Layout::ColMajor}});
  EXPECT_EQ(layer->get_macs(), 0u);
  // Weights_bits 2, 4 and 8 map to the int2, int4 and int8 tensor types.
  for (const auto& bits : std::vector<std::pair<int, TensorType>>{
           {2, TensorType::int2}, {4, TensorType::int4}, {8, TensorType::int8}}) {
    Params params = valid_params(LayerType::FullyConnected);
    params["weights_bits"] = bits.first;
    const auto other = link(make(LayerType::FullyConnected, params), {input_data(2, 2, 1, 1)});
    EXPECT_EQ(other->variables().get("weights")->type(), bits.second);
  }
}

TEST(FullyConnected, LearningFollowsTheModelsParameters) {
  const auto layer = make(LayerType::FullyConnected, valid_params(LayerType::FullyConnected));
  auto& fc = dynamic_cast<FullyConnected&>(*layer);
  // A new layer has no learning parameters and cannot learn.
  EXPECT_EQ(layer->learning(), nullptr);
  EXPECT_FALSE(layer->can_learn());
  auto learning = LearningParams::create(LearningType::LumeqUnsupervised, {{"num_weights", 2}});
  fc.set_learning(learning);
  EXPECT_EQ(layer->learning(), learning.get());
  EXPECT_TRUE(layer->can_learn());
  // Dropping the caller's last reference also clears the layer's view, so the layer does not keep
  // the learning parameters alive.
  learning.reset();
  EXPECT_EQ(layer->learning(), nullptr);
  EXPECT_FALSE(layer->can_learn());
}

}  // namespace
}  // namespace lumeq
