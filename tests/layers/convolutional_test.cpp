/*
 * Checks the Convolutional, SeparableConvolutional and InputConvolutional layers: which parameter
 * values each refuses and with which message, the output shape, variables and bitwidths that
 * building or constructing each yields, and which inbound layers each accepts. Refusal tables are
 * passed to expect_refusals together with each type's valid parameter set, so the order of the
 * rows records which check fires first when several values are bad. Layers come from valid_params
 * with single keys overridden, then are linked to an InputData made by input_data, whose arguments
 * are three dimensions, a bitwidth and an optional sign flag.
 */
#include <gtest/gtest.h>

#include "layer_test_util.h"

namespace lumeq {
namespace {

using namespace testing_util;

// These aliases name pooling refusals that several rows share. kIncoherent is expected for a
// pooling width set alone, for pool_type 1 set alone, and for pool_type 1 with a negative pooling
// height. kPoolStride is expected both for a pooling stride above the window and for a pooling
// stride of 0.
constexpr const char* kIncoherent = kIncoherentPooling;
constexpr const char* kPoolStride = kPoolStrideAboveSize;
const auto kColMajor = Dense::Layout::ColMajor;

TEST(Convolutional, ParameterChecksInOrder) {
  // Each row overrides keys of the valid set and expects the given message. Where two keys are
  // bad, the message shows which check runs first: filters before act_bits, and kernel_width
  // before kernel_height. An empty message marks a change the layer accepts. A key listed in the
  // fourth field is taken out of the set, so its absence is what gets reported.
  const std::vector<Refusal> rows = {
      {{{"filters", 0}, {"act_bits", 3}}, "Parameter num_neurons cannot be 0."},
      {{{"filters", -1}}, "Parameter num_neurons cannot be 0."},
      {{{"act_bits", 3}}, "act_bits must be 1, 2 or 4. Receives act_bits=3."},
      {{{"weights_bits", -1}}, "The weight bitwidth must be 1, 2, 4 or 8. Receives weights_bits=-1."},
      {{{"kernel_width", 2}, {"kernel_height", 0}}, "Parameter kernel_width must be strictly positive and odd."},
      {{{"kernel_width", 0}}, "Parameter kernel_width must be strictly positive and odd."},
      {{{"kernel_height", 4}}, "Parameter kernel_height must be strictly positive and odd."},
      {{{"pooling_width", 2}}, kIncoherent},
      {{{"pool_type", 1}}, kIncoherent},
      {{{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}, {"pooling_stride_x", 3}}, kPoolStride},
      {{{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", -1}}, kIncoherent},
      {{{"pooling_stride_x", 0}}, kPoolStride},
      {{{"pool_type", 2}}, ""},
      {{{"pool_type", 1}, {"pooling_width", 256}, {"pooling_height", 2}, {"pooling_stride_x", 2}},
       "Parameter pool_size must be between -128 and 127."},
      {{{"stride_x", 0}}, "stride_x must be strictly positive."},
      {{{"stride_x", 256}}, "stride_x must be strictly positive."},
      {{{"stride_y", -1}}, "stride_y must be strictly positive."},
      {{{"stride_x", -255}}, "stride_x must be strictly positive."},  // low 8 bits are 1
      {{{"stride_x", 4}}, "Strides > kernel size are not supported"},
      {{{"stride_x", 257}}, "Strides > kernel size are not supported"},  // low 8 bits are 1
      {{{"stride_y", 3}}, ""},
      {{{"extra", 1}}, "Expected keys : {act_bits, activation, filters, kernel_height, kernel_width, padding, "
                       "pool_type, pooling_height, pooling_stride_x, pooling_stride_y, pooling_width, stride_x, "
                       "stride_y, weights_bits, } received {act_bits, activation, extra, filters, kernel_height, "
                       "kernel_width, padding, pool_type, pooling_height, pooling_stride_x, pooling_stride_y, "
                       "pooling_width, stride_x, stride_y, weights_bits, }",
       true},
      {{}, "Key stride_y not found", false, {"stride_y"}},
  };
  // Both convolution types run the same table. Stride 256 is refused as not positive, while 257
  // passes that check and then fails the kernel comparison. A pooling width of 256 is reported
  // under the name pool_size.
  for (LayerType type : {LayerType::Convolutional, LayerType::SeparableConvolutional}) {
    expect_refusals(type, valid_params(type), rows);
  }
}

TEST(Convolutional, SetupRefusesForeignParameters) {
  // Both a null pointer and a Conv2D parameter set are refused, even though the Conv2D set carries
  // keys that are valid for Convolutional.
  expect_error<std::runtime_error>([] { convolutions::setup_convolutional_params(nullptr); }, "Invalid params.");
  auto params = LayerParams::create(LayerType::Conv2D, valid_params(LayerType::Convolutional));
  expect_error<std::runtime_error>([&] { convolutions::setup_convolutional_params(params.get()); },
                                   "Params must be of type Convolutional or SeparableConvolutional.");
}

// One build case holds the keys to override in the valid set and the output shape expected from a
// 28x28x1 input.
struct ConvCase {
  Params change;
  Shape output;
};

TEST(Convolutional, BuildShapesAndVariables) {
  // Same padding at stride 1 keeps the input at 28x28. 2x2 max pooling at stride 2 halves it to
  // 14x14, and pool_type 2 pools globally to 1x1. The variables stay the same in all three cases.
  const ConvCase cases[] = {
      {{}, Shape{28, 28, 8}},
      {{{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}, {"pooling_stride_x", 2},
        {"pooling_stride_y", 2}},
       Shape{14, 14, 8}},
      {{{"pool_type", 2}}, Shape{1, 1, 8}},
  };
  for (const ConvCase& c : cases) {
    Params params = valid_params(LayerType::Convolutional);
    for (const auto& e : c.change) params[e.first] = e.second;
    // The inbound layer is 4-bit unsigned, the widest input a Convolutional accepts.
    const auto layer = link(make(LayerType::Convolutional, params), {input_data(28, 28, 1, 4)});
    EXPECT_EQ(layer->output_dimensions(), c.output);
    // Weights are ordered filters, input channels, then the 3x3 kernel, and are stored
    // column-major. There is one threshold and one act_step per filter.
    expect_variables(*layer, {{"weights", TensorType::int8, Shape{8, 1, 3, 3}, kColMajor},
                              {"threshold", TensorType::int32, Shape{8}},
                              {"act_step", TensorType::float32, Shape{8}}});
    EXPECT_EQ(first_value<float>(*layer, "act_step"), 1.0f);
    // get_macs stays 0 even after a build.
    EXPECT_EQ(layer->get_macs(), 0u);
    EXPECT_FALSE(layer->is_depthwise());
    EXPECT_EQ(layer->output_bits(), 4);
    EXPECT_FALSE(layer->output_signed());
  }

  // With valid padding, stride 2 and a 3-wide kernel on 8 columns, the layer gives (8 - 3) / 2 + 1
  // = 3 outputs, with windows starting at columns 0, 2 and 4.
  Params valid = valid_params(LayerType::Convolutional);
  valid["padding"] = 0;
  valid["stride_x"] = valid["stride_y"] = 2;
  valid["weights_bits"] = 1;
  const auto strided = link(make(LayerType::Convolutional, valid), {input_data(8, 8, 2, 1)});
  EXPECT_EQ(strided->output_dimensions(), (Shape{3, 3, 8}));
  const auto& conv = dynamic_cast<const HasConvParams&>(*strided).conv_calculated_params();
  // The last window ends at column 6, so only 7 of the 8 input columns are covered and input_width
  // reports 7.
  EXPECT_EQ(conv.input_width, 7u);
  // A weights_bits of 1 stores the weights as TensorType::bit.
  EXPECT_EQ(strided->variables().get("weights")->type(), TensorType::bit);
  // is_global is set even though the output stays 3x3, so this flag alone does not show that the
  // output was pooled.
  EXPECT_TRUE(dynamic_cast<const HasPoolParams&>(*strided).pool_calculated_params().is_global);

  // The separable layer gets explicit parameters: 16 filters, 2-bit weights, no pooling and
  // activation 0, over 8 input channels.
  const auto sep =
      link(make(LayerType::SeparableConvolutional, {{"filters", 16}, {"weights_bits", 2}, {"kernel_width", 3},
                                                    {"kernel_height", 3}, {"padding", 1}, {"stride_x", 1},
                                                    {"stride_y", 1}, {"pooling_width", -1}, {"pooling_height", -1},
                                                    {"pool_type", 0}, {"pooling_stride_x", -1},
                                                    {"pooling_stride_y", -1}, {"activation", 0}, {"act_bits", 1}}),
           {input_data(28, 28, 8, 2)});
  // The depthwise weights hold one 3x3 kernel per input channel, and the pointwise weights map 8
  // channels to 16. threshold and act_step follow the 16 filters.
  expect_variables(*sep, {{"weights", TensorType::int2, Shape{1, 8, 3, 3}, kColMajor},
                          {"weights_pw", TensorType::int2, Shape{16, 8, 1, 1}, kColMajor},
                          {"threshold", TensorType::int32, Shape{16}},
                          {"act_step", TensorType::float32, Shape{16}}});
  // With activation 0 the layer reports 32-bit signed outputs, not the 1 bit set by act_bits.
  EXPECT_EQ(sep->output_bits(), 32);
  EXPECT_TRUE(sep->output_signed());
}

TEST(Convolutional, InboundChecks) {
  const Params params = valid_params(LayerType::Convolutional);
  // The name c1 appears in the messages, and both calculated-parameter accessors throw until build
  // has run.
  const auto conv = make(LayerType::Convolutional, params, "c1");
  expect_error<std::runtime_error>([&] { dynamic_cast<const HasConvParams&>(*conv).conv_calculated_params(); },
                                   "The layer c1 is not built.");
  expect_error<std::runtime_error>([&] { dynamic_cast<const HasPoolParams&>(*conv).pool_calculated_params(); },
                                   "The layer c1 is not built.");
  // Having no inbound layer raises invalid_argument, whereas the bitwidth refusal below raises
  // runtime_error.
  expect_error<std::invalid_argument>([&] { conv->build({}); }, "c1 must have exactly 1 inbound layer");
  expect_error<std::runtime_error>(
      [&] { conv->build({input_data(8, 8, 1, 8)}); },
      "Convolutional cannot be added if previous layer's output requires more than 4 bits.");
  // A 4-bit input with the sign flag set passes the bitwidth check and is refused on sign.
  expect_error<std::invalid_argument>([&] { conv->build({input_data(8, 8, 1, 4, 1)}); },
                                      "Convolutional layer only accepts unsigned inputs.");

  const auto sep = make(LayerType::SeparableConvolutional, params, "s");
  // An 8-bit signed input gets the bitwidth message, so for the separable type the bitwidth check
  // runs before the sign check.
  expect_error<std::runtime_error>(
      [&] { sep->build({input_data(8, 8, 1, 8, 1)}); },
      "SeparableConvolutional cannot be added if previous layer's output requires more than 4 bits.");
  expect_error<std::invalid_argument>([&] { sep->build({input_data(8, 8, 1, 4, 1)}); },
                                      "SeparableConvolutional inbound layer must output unsigned inputs.");
  // Padding 3 is accepted by make and is refused only when build runs.
  Params bad_padding = params;
  bad_padding["padding"] = 3;
  expect_error<std::runtime_error>(
      [&] { make(LayerType::Convolutional, bad_padding)->build({input_data(8, 8, 1, 4)}); }, "Unsupported mode.");
}

TEST(InputConvolutional, ParameterChecksInOrder) {
  // The valid set describes a 32x32x3 input, so a 35-wide kernel with no padding leaves no output
  // column. padding_value takes the full range 0 to 255. A stride of 0 is reported even with
  // padding 0. Filters of 0 and -1 get different messages, and max pooling with no pooling stride
  // given is accepted.
  const std::vector<Refusal> rows = {
      {{{"input_width", 0}, {"input_height", 0}}, "Parameter input_width cannot be 0."},
      {{{"input_height", 0}}, "Parameter input_height cannot be 0."},
      {{{"input_channels", 0}}, "Parameter input_channels cannot be 0."},
      {{{"input_channels", -1}}, "Parameter input_channels must be strictly positive."},
      {{{"padding_value", 255}}, ""},
      {{{"padding_value", 256}}, "padding_value must be an uint8 value. Receives padding_value=256."},
      {{{"padding_value", -1}}, "padding_value must be an uint8 value. Receives padding_value=-1."},
      {{{"kernel_width", 4}}, "Parameter kernel_width must be strictly positive and odd."},
      {{{"stride_x", 0}, {"padding", 0}}, "stride_x must be strictly positive."},
      {{{"stride_y", -2}}, "stride_y must be strictly positive."},
      {{}, "Key stride_x not found", false, {"stride_x"}},
      {{{"padding", 3}}, "Unsupported mode.", true},
      {{{"padding", 0}, {"kernel_width", 35}}, "Computed output size would not be strictly positive.", true},
      {{{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}, {"pooling_stride_x", 3}}, kPoolStride},
      {{{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}, {"pooling_stride_x", 2}}, ""},
      {{{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}}, ""},
      {{{"pooling_height", 2}}, kIncoherent},
      {{{"filters", 0}}, "Cannot have a shape with a dimension set to 0", true},
      {{{"filters", -1}}, "The filters parameter must be strictly positive."},
      {{{"act_bits", 8}, {"unknown", 0}}, "Expected keys : {act_bits, activation, filters, input_channels, "
                                          "input_height, input_width, kernel_height, kernel_width, padding, "
                                          "padding_value, pool_type, pooling_height, pooling_stride_x, "
                                          "pooling_stride_y, pooling_width, stride_x, stride_y, weights_bits, } "
                                          "received {act_bits, activation, filters, input_channels, input_height, "
                                          "input_width, kernel_height, kernel_width, padding, padding_value, "
                                          "pool_type, pooling_height, pooling_stride_x, pooling_stride_y, "
                                          "pooling_width, stride_x, stride_y, unknown, weights_bits, }",
       true},
  };
  expect_refusals(LayerType::InputConvolutional, valid_params(LayerType::InputConvolutional), rows);
}

TEST(InputConvolutional, ComputedAtConstruction) {
  struct Row {
    Params change;
    Shape output;
    TensorType weights;
  };
  const Row rows[] = {
      {{}, Shape{32, 32, 16}, TensorType::int8},
      {{{"padding", 0}, {"weights_bits", 258}}, Shape{28, 28, 16}, TensorType::int2},
      {{{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}, {"pooling_stride_x", 2},
        {"pooling_stride_y", 2}, {"weights_bits", 4}},
       Shape{16, 16, 16}, TensorType::int4},
  };
  for (const Row& row : rows) {
    Params params = valid_params(LayerType::InputConvolutional);
    for (const auto& e : row.change) params[e.first] = e.second;
    // Shapes, bits and variables are read straight after make, with no build, because the input
    // dimensions come from the parameters.
    const auto layer = make(LayerType::InputConvolutional, params);
    EXPECT_EQ(layer->input_dimensions(), std::vector<Shape>{(Shape{32, 32, 3})});
    EXPECT_EQ(layer->output_dimensions(), row.output);
    EXPECT_EQ(layer->input_bits(), 8);
    expect_variables(*layer, {{"weights", row.weights, Shape{16, 3, 5, 5}, kColMajor},
                              {"threshold", TensorType::int32, Shape{16}},
                              {"act_step", TensorType::float32, Shape{16}}});
    EXPECT_NO_THROW(dynamic_cast<const HasConvParams&>(*layer).conv_calculated_params());
  }
}

TEST(InputConvolutional, OnlyAnUnsigned8BitQuantizerMayPrecedeIt) {
  // Makes a built 32x32x3 Quantizer with the given output bits and sign, matching the input shape
  // of the InputConvolutional.
  auto quantizer = [](int bits, int is_signed) {
    return link(make(LayerType::Quantizer, {{"output_bits", bits}, {"input_width", 32}, {"input_height", 32},
                                            {"input_channels", 3}, {"output_signed", is_signed},
                                            {"channels_first", 0}}),
                {});
  };
  const auto layer = make(LayerType::InputConvolutional, valid_params(LayerType::InputConvolutional));
  // Building with no inbound layer is accepted, and the same layer is then rebuilt on each
  // quantizer.
  layer->build({});
  EXPECT_NO_THROW(layer->build({quantizer(8, 0)}));
  // A 4-bit unsigned quantizer and an 8-bit signed quantizer both get the same message.
  for (const auto& wrong : {quantizer(4, 0), quantizer(8, 1)}) {
    expect_error<std::runtime_error>([&] { layer->build({wrong}); },
                                     "The layer preceding InputConvolutional must output unsigned 8-bit values.");
  }
}

}  // namespace
}  // namespace lumeq
