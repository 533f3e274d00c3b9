// The input and output values of a program, from the first and last layers.
#include <gtest/gtest.h>

#include "model/layer_impl.h"
#include "program/io_variable_formatting.h"
#include "layers/layer_test_util.h"

namespace lumeq {
namespace {

using testing_util::input_data;
using testing_util::link;
using testing_util::make;
using testing_util::Params;
using testing_util::valid_params;

template <typename T>
void fill(Layer& layer, const std::string& name, const std::vector<T>& values) {
  // dynamic_cast on a reference throws std::bad_cast if the layer is not a LayerImpl. The variable
  // must already exist and hold at least values.size() elements, since copy does not check either.
  auto variable = dynamic_cast<LayerImpl&>(layer).variables_impl().get(name);
  std::copy(values.begin(), values.end(), variable->template data<T>());
}

std::shared_ptr<Layer> conv2d_after(const std::shared_ptr<Layer>& input) {
  return link(make(LayerType::Conv2D, valid_params(LayerType::Conv2D)), {input});
}

std::shared_ptr<Layer> quantizer(int channels_first, int output_bits, int output_signed) {
  Params params = valid_params(LayerType::Quantizer);
  params["channels_first"] = channels_first;
  params["output_bits"] = output_bits;
  params["output_signed"] = output_signed;
  // Linked with no inbound layers, so the Quantizer is itself the first layer.
  return link(make(LayerType::Quantizer, params), {});
}

struct InputCase {
  const char* what;
  std::shared_ptr<Layer> first;
  uint8_t bits;
  bool sign;
  bool channels_first;
};

TEST(IoValues, InputsOfTheFirstLayer) {
  // The first layer decides bits, sign and channel order: an input-fed Conv2D takes them from its
  // InputData, while InputConv2D and Quantizer take them from their own parameters.
  const InputCase cases[] = {
      {"Conv2D after 8-bit inputs", conv2d_after(input_data(8, 8, 3, 8)), 8, true, false},
      {"Conv2D after 4-bit inputs", conv2d_after(input_data(8, 8, 3, 4)), 4, false, false},
      {"InputConv2D", link(make(LayerType::InputConv2D, valid_params(LayerType::InputConv2D)), {}), 8, false, false},
      {"channels-first unsigned Quantizer", quantizer(1, 8, 0), 8, false, true},
      {"signed 4-bit Quantizer", quantizer(0, 4, 1), 4, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(io::input_bits(*c.first), c.bits);
    EXPECT_EQ(io::input_sign(*c.first), c.sign);
    EXPECT_EQ(io::input_channels_first(*c.first), c.channels_first);
  }
  const auto conv = cases[0].first;
  // A Conv2D has no input conversion, so both lists come back empty.
  EXPECT_TRUE(io::format_input_scales(*conv).empty());
  EXPECT_TRUE(io::format_input_zero_points(*conv).empty());
}

TEST(IoValues, QuantizerScalesAndZeroPoints) {
  const auto q = quantizer(0, 8, 0);  // three channels
  fill<float>(*q, "scales", {0.5f, 0.25f, 2.0f});
  fill<uint8_t>(*q, "zero_points", {128, 0, 7});
  // Per-channel values are returned as stored, one per input channel.
  EXPECT_EQ(io::format_input_scales(*q), (std::vector<float>{0.5f, 0.25f, 2.0f}));
  EXPECT_EQ(io::format_input_zero_points(*q), (std::vector<uint8_t>{128, 0, 7}));
}

TEST(IoValues, DequantizerOutputs) {
  const auto dense = link(make(LayerType::Dense1D, {{"units", 3}, {"output_bits", 8}, {"buffer_bits", 32},
                                                    {"activation", 0}}),
                          {input_data(1, 1, 16, 8, 1)});
  const auto deq = link(make(LayerType::Dequantizer, {}), {dense});
  fill<float>(*deq, "scales", {1.5f, -2.0f, 0.125f});
  EXPECT_EQ(io::format_output_scales(*deq), (std::vector<float>{1.5f, -2.0f, 0.125f}));
  // A Dequantizer's scales are returned unchanged, with one zero shift per unit.
  EXPECT_EQ(io::format_output_shift(*deq), (std::vector<int32_t>{0, 0, 0}));
}

TEST(IoValues, SecondGenerationLayersCarryNoOutputConversion) {
  for (int activation : {0, 1}) {
    Params params = valid_params(LayerType::Conv2D);
    params["activation"] = activation;
    const auto conv = link(make(LayerType::Conv2D, params), {input_data(8, 8, 3)});
    EXPECT_TRUE(io::format_output_scales(*conv).empty());
    EXPECT_TRUE(io::format_output_shift(*conv).empty());
  }
}

// A v1 FullyConnected with activation 0 gives scales of 1 / act_step, except that a step of 0
// gives 0 instead of infinity; its shifts are the thresholds. For example, 0.5 gives 2 and 4 gives
// 0.25.
TEST(IoValues, FirstGenerationPotentials) {
  const auto fc = link(make(LayerType::FullyConnected, {{"units", 3}, {"weights_bits", 1}, {"activation", 0},
                                                        {"act_bits", 1}}),
                       {input_data(1, 1, 8, 1)});
  ASSERT_EQ(fc->ip_version(), IpVersion::v1);
  fill<float>(*fc, "act_step", {0.5f, 0.0f, 4.0f});
  fill<int32_t>(*fc, "threshold", {7, -1, 0});
  EXPECT_EQ(io::format_output_scales(*fc), (std::vector<float>{2.0f, 0.0f, 0.25f}));
  EXPECT_EQ(io::format_output_shift(*fc), (std::vector<int32_t>{7, -1, 0}));

  const auto spiking = link(make(LayerType::FullyConnected, {{"units", 3}, {"weights_bits", 1}, {"activation", 1},
                                                             {"act_bits", 1}}),
                            {input_data(1, 1, 8, 1)});
  // With activation 1 there are no scales or shifts.
  EXPECT_TRUE(io::format_output_scales(*spiking).empty());
  EXPECT_TRUE(io::format_output_shift(*spiking).empty());
}

TEST(IoValues, WrongElementTypeIsRefused) {
  const auto q = quantizer(0, 8, 1);
  auto& variables = dynamic_cast<LayerImpl&>(*q).variables_impl();
  // Declaring "scales" again as int32 replaces the float variable, and reading it as floats is
  // then refused.
  variables.add_variable("scales", TensorType::int32, Shape{3}, Dense::Layout::RowMajor);
  EXPECT_THROW(io::format_input_scales(*q), std::runtime_error);
}

}  // namespace
}  // namespace lumeq
