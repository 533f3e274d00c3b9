/*
 * Exercises LayerImpl through TestLayer, a subclass that fixes the hardware hooks and re-exports
 * the protected shape and variable helpers. Small helpers make feeding layers with a chosen output
 * shape and bit width and fill 1-D tensors, and expect_error checks both the exception type and
 * its exact text. The tests run from an unbuilt layer through build, outbound links and bit-width
 * derivation to the variable sets a layer adds and the range checks made whenever a variable is
 * set.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "model/layer_impl.h"

namespace lumeq {
namespace {

// A minimal layer class over the layer base.
class TestLayer : public LayerImpl {
 public:
  // Parameters come from the given key map, under the name test; ip selects the IP version that
  // the variable helpers and weight checks see, and input makes the layer report itself as an
  // input layer.
  TestLayer(LayerType type, std::map<std::string, int> entries, IpVersion ip = IpVersion::v2, bool input = false)
      : LayerImpl(LayerParams::create(type, entries), "test"), ip_(ip), input_(input) {}

  IpVersion ip_version() const override { return ip_; }
  bool is_mappable_on(hw::BasicType type) const override { return type == hw::BasicType::None; }
  bool is_splittable() const override { return false; }
  bool is_input_layer() const override { return input_; }

  using LayerImpl::add_activation_variables;
  using LayerImpl::add_bias_variables;
  using LayerImpl::add_scale_out_variables;
  using LayerImpl::add_shift_var;
  using LayerImpl::add_variable;
  using LayerImpl::set_input_dimensions;
  using LayerImpl::set_output_dimensions;

 private:
  IpVersion ip_;
  bool input_;
};

// Makes a layer to feed others, carrying only an output_bits key and a set output shape; the tests
// read that shape and those bits from the downstream layers.
std::shared_ptr<TestLayer> source(const Shape& out, int bits = 8, LayerType type = LayerType::Conv2D) {
  auto layer = std::make_shared<TestLayer>(type, std::map<std::string, int>{{"output_bits", bits}});
  layer->set_output_dimensions(out);
  return layer;
}

// Copies one byte per value into a 1-D row-major tensor of the given type, so int4, int2 or bit
// weights can be written with out-of-range values for the checks.
std::shared_ptr<Dense> int8_tensor(TensorType type, std::initializer_list<int8_t> values) {
  std::shared_ptr<Dense> t = Dense::create(type, Shape{static_cast<uint32_t>(values.size())}, Dense::Layout::RowMajor);
  std::memcpy(t->buffer()->data(), values.begin(), values.size());
  return t;
}

std::shared_ptr<Dense> float_tensor(std::initializer_list<float> values) {
  std::shared_ptr<Dense> t =
      Dense::create(TensorType::float32, Shape{static_cast<uint32_t>(values.size())}, Dense::Layout::RowMajor);
  std::memcpy(t->buffer()->data(), values.begin(), values.size() * sizeof(float));
  return t;
}

// Runs f and requires it to throw E with exactly the given what() text; returning normally records
// a failure, and an exception of another type is not caught here, so it fails the test.
template <typename E, typename F>
void expect_error(F&& f, const std::string& text) {
  try {
    f();
    FAIL() << "no exception, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), text);
  }
}

TEST(LayerBase, ShapesBeforeBuild) {
  TestLayer layer(LayerType::Conv2D, {});
  EXPECT_TRUE(layer.output_dimensions().empty());
  expect_error<std::runtime_error>([&] { layer.input_dimensions(); }, "Cannot get input size before it is set.");
  EXPECT_TRUE(layer.is_modified());
  EXPECT_EQ(layer.get_macs(), 0u);
  EXPECT_EQ(layer.mapping(), nullptr);
  EXPECT_EQ(layer.get_default_name(), "Layer");
}

TEST(LayerBase, CommonBuildStep) {
  auto a = source(Shape{4, 4, 8});
  auto b = source(Shape{4, 4, 16});
  TestLayer merge(LayerType::Add, {});
  merge.build({a, b});
  // Each inbound layer contributes its output shape as one input shape, in the order given, so
  // index 1 is b's 4 x 4 x 16.
  ASSERT_EQ(merge.input_dimensions().size(), 2u);
  EXPECT_EQ(merge.input_dimensions()[1], (Shape{4, 4, 16}));
  EXPECT_EQ(merge.inbound_layers().size(), 2u);

  expect_error<std::invalid_argument>([&] { merge.build({}); },
                                      "Only input layers or Quantizer can be added on an empty model.");

  // Input layers take nothing but a single Quantizer, whose output shape must match theirs.
  TestLayer input(LayerType::InputData, {}, IpVersion::none, true);
  input.build({});
  expect_error<std::runtime_error>([&] { input.build({a}); },
                                   "Input layers cannot have inbound layers other than a Quantizer.");
  auto quantizer = source(Shape{4, 4, 8}, 8, LayerType::Quantizer);
  // With a Quantizer inbound the input layer compares shapes, so its own input size must be set
  // before this build.
  expect_error<std::runtime_error>([&] { input.build({quantizer}); }, "Cannot get input size before it is set.");
  input.set_input_dimensions({Shape{4, 4, 3}});
  // 4 x 4 x 3 differs from the Quantizer's 4 x 4 x 8 output and is refused; the matching shape set
  // next is accepted.
  expect_error<std::runtime_error>([&] { input.build({quantizer}); },
                                   "Input dimensions incompatible with previous layer.");
  input.set_input_dimensions({Shape{4, 4, 8}});
  input.build({quantizer});
  EXPECT_EQ(input.inbound_layers().size(), 1u);
}

TEST(LayerBase, OutboundLinksDoNotOwn) {
  auto a = source(Shape{2});
  auto b = source(Shape{2});
  auto c = source(Shape{2});
  a->add_outbound(b);
  a->add_outbound(c);
  // b is now linked twice, yet the single remove below leaves only c, so one remove drops every
  // link to b.
  a->add_outbound(b);
  a->remove_outbound(b);
  ASSERT_EQ(a->outbound_layers().size(), 1u);
  EXPECT_EQ(a->outbound_layers()[0], c);
  a->remove_outbound(b);  // not linked: nothing changes
  EXPECT_EQ(a->outbound_layers().size(), 1u);

  // a holds only weak links: once the test drops its last owner of c, the link expires and
  // outbound_layers no longer lists it.
  std::weak_ptr<TestLayer> gone = c;
  c.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(a->outbound_layers().empty());
  // Building again empties the outbound list.
  a->add_outbound(b);
  b->build({a});
  // a is rebuilt from a fresh source, and its outbound list is empty afterwards even though b was
  // linked to it and built from it.
  a->build({source(Shape{2})});
  EXPECT_TRUE(a->outbound_layers().empty());
}

TEST(LayerBase, BitWidthRules) {
  struct Row {
    LayerType type;
    std::map<std::string, int> params;
    int output_bits;
    bool output_signed;
  };
  // Traced rows: FullyConnected without activation gives 32 signed bits and ignores act_bits, with
  // activation 1 it gives act_bits unsigned; Conv2D takes output_bits, and 260 keeps its low 8
  // bits, 260 - 256 = 4, read as unsigned; InputData gives input_bits unsigned; Dequantizer gives
  // 0.
  const Row rows[] = {
      {LayerType::FullyConnected, {{"act_bits", 4}, {"activation", 0}}, 32, true},
      {LayerType::FullyConnected, {{"act_bits", 4}, {"activation", 1}}, 4, false},
      {LayerType::Conv2D, {{"output_bits", 8}}, 8, true},
      {LayerType::Conv2D, {{"output_bits", 260}}, 4, false},  // low 8 bits
      {LayerType::InputData, {{"input_bits", 4}}, 4, false},
      {LayerType::Dequantizer, {{"output_bits", 8}}, 0, false},
  };
  for (const Row& row : rows) {
    TestLayer layer(row.type, row.params);
    EXPECT_EQ(layer.output_bits(), row.output_bits);
    EXPECT_EQ(layer.output_signed(), row.output_signed);
  }
  // An InputData layer with input_bits 0 and no build cannot give its output bits.
  expect_error<std::runtime_error>([] { TestLayer(LayerType::InputData, {{"input_bits", 0}}).output_bits(); },
                                   "Layer must be built to get its outputs bits.");
  // InputConv2D and InputConvolutional default to 8 input bits without any key, while other
  // unbuilt layers throw.
  EXPECT_EQ(TestLayer(LayerType::InputConv2D, {}).input_bits(), 8);
  EXPECT_EQ(TestLayer(LayerType::InputConvolutional, {}).input_bits(), 8);
  expect_error<std::runtime_error>([] { TestLayer(LayerType::Conv2D, {}).input_bits(); },
                                   "Layer must be built to get its input bits.");

  // With inbound layers: the widest inbound output; without own bit keys the
  // output follows the input.
  TestLayer concat(LayerType::Concatenate, {});
  concat.build({source(Shape{2}, 4), source(Shape{2}, 9)});
  EXPECT_EQ(concat.input_bits(), 9);
  EXPECT_EQ(concat.output_bits(), 9);
}

// Bits taken from the inbound layers are remembered; building a layer again
// makes the layers it fed, and the ones they feed, ask again.
TEST(LayerBase, InboundBitsFollowARebuildUpstream) {
  auto first = std::make_shared<TestLayer>(LayerType::Concatenate, std::map<std::string, int>{});
  auto second = std::make_shared<TestLayer>(LayerType::Concatenate, std::map<std::string, int>{});
  auto third = std::make_shared<TestLayer>(LayerType::Concatenate, std::map<std::string, int>{});
  first->build({source(Shape{2}, 4)});
  // second's build reads first's output shape as its input shape, so it is set before second is
  // built; the same holds for second before third.
  first->set_output_dimensions(Shape{2});
  // The outbound links are set by hand; they are the path from first to second and on to third.
  first->add_outbound(second);
  second->build({first, first});
  second->set_output_dimensions(Shape{2});
  second->add_outbound(third);
  third->build({second});
  EXPECT_EQ(third->output_bits(), 4);
  // Rebuilding first with a 9-bit source changes the answer two links downstream, with no rebuild
  // of second or third.
  first->build({source(Shape{2}, 9)});
  EXPECT_EQ(second->input_bits(), 9);
  EXPECT_EQ(third->output_bits(), 9);
}

TEST(LayerBase, FeatureQueries) {
  EXPECT_FALSE(TestLayer(LayerType::Conv2D, {{"kernel_size", 3}, {"filters", 8}}).is_depthwise());
  EXPECT_TRUE(TestLayer(LayerType::DepthwiseConv2D, {{"kernel_size", 3}}).is_depthwise());
  EXPECT_TRUE(TestLayer(LayerType::DepthwiseBufferTempConv, {{"fifo_size", 3}}).is_depthwise());
  EXPECT_FALSE(TestLayer(LayerType::Dense1D, {{"units", 3}}).is_depthwise());

  // activation 2 reads as LUT and pool_type 1 as Max pooling; has_activation without an argument
  // asks for any activation.
  TestLayer layer(LayerType::Conv2D, {{"activation", 2}, {"pool_type", 1}});
  EXPECT_TRUE(layer.has_activation());
  EXPECT_TRUE(layer.has_activation(ActivationType::LUT));
  EXPECT_FALSE(layer.has_activation(ActivationType::ReLU));
  EXPECT_TRUE(layer.has_pooling(PoolType::Max));
  TestLayer plain(LayerType::Conv2D, {{"activation", 0}});
  EXPECT_FALSE(plain.has_activation());
  EXPECT_FALSE(plain.has_pooling());
  // Asking for NoPooling is false too, so has_pooling(type) cannot be used to test for the absence
  // of pooling.
  EXPECT_FALSE(plain.has_pooling(PoolType::NoPooling));
}

TEST(LayerVariableSets, ActivationVariablesByIpVersionAndActivation) {
  // With IP v2, the TestLayer default, and activation 0, no variables are added.
  TestLayer none(LayerType::Conv2D, {{"activation", 0}});
  none.add_activation_variables(3);
  EXPECT_TRUE(none.variables().names().empty());

  TestLayer relu(LayerType::Conv2D, {{"activation", 1}});
  relu.add_activation_variables(3);
  // activation 1 adds per-unit max_value 127 and max_value_shift 31, checked here on the last and
  // the first of 3 units.
  EXPECT_EQ(relu.variables().names(), (std::vector<std::string>{"max_value", "max_value_shift"}));
  EXPECT_EQ(relu.variables().get("max_value")->data<uint8_t>()[2], 127);
  EXPECT_EQ(relu.variables().get("max_value_shift")->data<uint8_t>()[0], 31);

  TestLayer lut(LayerType::Conv2D, {{"activation", 2}});
  lut.add_activation_variables(3);
  EXPECT_EQ(lut.variables().names(),
            (std::vector<std::string>{"activation_scales", "activation_shift", "lut_values"}));
  const auto values = lut.variables().get("lut_values");
  // The LUT has 2048 entries whatever the unit count, and the probes at 0, 1024 and 2047 read
  // -1024, 0 and 1023, so at those points entry i holds i - 1024.
  EXPECT_EQ(values->dimensions(), Shape{2048});
  EXPECT_EQ(values->data<int32_t>()[0], -1024);
  EXPECT_EQ(values->data<int32_t>()[1024], 0);
  EXPECT_EQ(values->data<int32_t>()[2047], 1023);
  EXPECT_EQ(lut.variables().get("activation_scales")->data<uint8_t>()[1], 1);
  EXPECT_EQ(lut.variables().get("activation_shift")->type(), TensorType::int8);

  // On IP v1 the FullyConnected layer gets a zero threshold and an act_step of 1.0 per unit, even
  // with activation 0.
  TestLayer v1(LayerType::FullyConnected, {{"activation", 0}}, IpVersion::v1);
  v1.add_activation_variables(2);
  EXPECT_EQ(v1.variables().get("threshold")->data<int32_t>()[1], 0);
  EXPECT_EQ(v1.variables().get("act_step")->data<float>()[1], 1.0f);

  expect_error<std::invalid_argument>([] { TestLayer(LayerType::Conv2D, {}).add_activation_variables(1); },
                                      "Key activation not found");
  expect_error<std::runtime_error>([] { TestLayer(LayerType::Conv2D, {}).add_shift_var(0, "s"); },
                                   "Cannot have a shape with a dimension set to 0");
}

TEST(LayerVariableSets, SharedSets) {
  TestLayer layer(LayerType::Conv2D, {});
  // Each helper adds length-4 row-major variables: bias adds bias and bias_shift, add_shift_var
  // adds the name as given, and the output prefix yields output_scales and output_shift.
  layer.add_bias_variables(4, "bias");
  layer.add_shift_var(4, "input_shift");
  layer.add_scale_out_variables(4, "output");
  struct Row {
    const char* name;
    TensorType type;
    int first;
  };
  for (const Row& row : {Row{"bias", TensorType::int8, 0}, Row{"bias_shift", TensorType::uint8, 0},
                         Row{"input_shift", TensorType::uint8, 0}, Row{"output_scales", TensorType::uint8, 1},
                         Row{"output_shift", TensorType::int8, 0}}) {
    const auto var = layer.variables().get(row.name);
    EXPECT_EQ(var->type(), row.type) << row.name;
    EXPECT_EQ(var->dimensions(), Shape{4}) << row.name;
    EXPECT_EQ(var->layout(), Dense::Layout::RowMajor) << row.name;
    // Reads byte 3, the last element, as a raw byte whatever the type; only output_scales starts
    // at 1, the rest at 0.
    EXPECT_EQ(static_cast<int>(reinterpret_cast<const uint8_t*>(var->buffer()->data())[3]), row.first) << row.name;
  }
}

TEST(LayerVariableSets, WeightChecksRunBeforeStoring) {
  struct Row {
    TensorType type;
    IpVersion ip;
    int8_t value;
    const char* error;  // null: accepted
  };
  // The weight range depends on type and IP version: int4 allows -8 on v2 but stops at -7 on v1,
  // bit stops at 1, int2 stops at -1 on v2, and int8 accepts -128.
  const Row rows[] = {
      {TensorType::int4, IpVersion::v2, -8, nullptr},
      {TensorType::int4, IpVersion::v1, -8, "Invalid value -8. Minimum authorized value is -7"},
      {TensorType::bit, IpVersion::v1, 2, "Invalid value 2. Maximum authorized value is 1"},
      {TensorType::int2, IpVersion::v2, -2, "Invalid value -2. Minimum authorized value is -1"},
      {TensorType::int8, IpVersion::v2, -128, nullptr},
  };
  for (const Row& row : rows) {
    TestLayer layer(LayerType::Conv2D, {}, row.ip);
    // weights keeps the tensor add_variable returned, and reading it after set shows that set
    // writes into that same tensor.
    auto weights = layer.add_variable("weights", row.type, Shape{2});
    layer.set_modified(false);
    const auto value = int8_tensor(row.type, {0, row.value});
    if (row.error) {
      expect_error<std::invalid_argument>([&] { layer.variables().set("weights", value); }, row.error);
      EXPECT_EQ(weights->data<int8_t>()[1], 0) << "refused values are not stored";
    } else {
      layer.variables().set("weights", value);
      EXPECT_EQ(weights->data<int8_t>()[1], row.value);
    }
    // This runs after both branches, so even a refused set leaves the layer marked modified.
    EXPECT_TRUE(layer.is_modified());
  }
  // int8 bytes stored into a bit variable are checked against the bit range.
  TestLayer layer(LayerType::FullyConnected, {}, IpVersion::v1);
  layer.add_variable("weights_pw", TensorType::bit, Shape{2});
  expect_error<std::invalid_argument>(
      [&] { layer.variables().set("weights_pw", int8_tensor(TensorType::int8, {1, 5})); },
      "Invalid value 5. Maximum authorized value is 1");
  expect_error<std::invalid_argument>([] { check_weights_range(*int8_tensor(TensorType::uint8, {1}), IpVersion::v2); },
                                      "Unsupported tensor type for weights: uint8");
}

TEST(LayerVariableSets, ActStepCheck) {
  TestLayer layer(LayerType::FullyConnected, {{"activation", 1}}, IpVersion::v1);
  layer.add_activation_variables(1);
  // 1/16 = 0.0625 is the smallest act_step accepted; 0.0624 is refused and the stored step stays
  // 0.0625.
  layer.variables().set("act_step", float_tensor({0.0625f}));
  expect_error<std::invalid_argument>([&] { layer.variables().set("act_step", float_tensor({0.0624f})); },
                                      "Unsupported act_step, it should be equal or greater than 1/16.");
  EXPECT_EQ(layer.variables().get("act_step")->data<float>()[0], 0.0625f);
  layer.set_modified(false);
  layer.variables().set("threshold", Dense::create(TensorType::int32, Shape{1}, Dense::Layout::RowMajor));
  EXPECT_TRUE(layer.is_modified());
}

TEST(LayerVariableSets, ThresholdsFromActSteps) {
  // Each step is scaled by 16 and rounded down, traced: 1.0 gives 16, 0.0625 gives 1, 0.07 gives
  // 1.12 and so 1, -0.07 gives -1.12 and so -2, and 1e12 saturates at INT32_MAX.
  const auto thresholds = get_threshold_t16_from_act_steps(*float_tensor({1.0f, 0.0625f, 0.07f, -0.07f, 1e12f}));
  const int32_t* t = thresholds->data<int32_t>();
  EXPECT_EQ(t[0], 16);
  EXPECT_EQ(t[1], 1);
  EXPECT_EQ(t[2], 1);
  EXPECT_EQ(t[3], -2);
  EXPECT_EQ(t[4], INT32_MAX);
  EXPECT_THROW(get_threshold_t16_from_act_steps(*int8_tensor(TensorType::int8, {1})), std::runtime_error);
}

}  // namespace
}  // namespace lumeq
