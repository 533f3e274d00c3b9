/*
 * Checks Layer::create and key validation. Types outside the catalogue and null parameters are
 * refused, and each catalogued type reports its default name, IP version, hardware kind and
 * capability flags. A created layer holds parameters separate from the caller's. validate_keys is
 * pinned to the exact text it produces when the expected and received key sets differ.
 */
#include <gtest/gtest.h>

#include "layer_test_util.h"

namespace lumeq {
namespace {

using namespace testing_util;

TEST(LayerFactory, RefusesTypesOutsideTheCatalogue) {
  // These integers name no catalogued class, and the refusal leaves the caller's parameters
  // untouched.
  for (int type : {0, 7, 8, 11, 13, 18, 23, 24, 29, -1}) {
    const auto params = LayerParams::create(static_cast<LayerType>(type), {{"units", 3}});
    expect_error<std::invalid_argument>([&] { Layer::create(params.get(), "x"); }, "Invalid layer type.");
    EXPECT_EQ(params->keys(), std::vector<std::string>{"units"});
  }
  expect_error<std::invalid_argument>([] { Layer::create(nullptr, "x"); }, "Invalid LayerParams object.");
}

TEST(LayerFactory, CatalogueOfEveryClass) {
  struct Row {
    LayerType type;
    const char* name;
    IpVersion ip;
    hw::BasicType kind;
    bool splittable;
    bool input;
    bool conv;
    bool pool;
  };
  using hw::BasicType;
  // There is one row per catalogued type. Each row gives the default name, the IP version, the
  // single hardware kind it maps on, and whether the type is splittable, is an input layer, and
  // exposes convolution or pooling calculated parameters.
  const Row rows[] = {
      {LayerType::InputData, "InputData", IpVersion::none, BasicType::None, false, true, false, false},
      {LayerType::InputConvolutional, "InputConv", IpVersion::v1, BasicType::HRC, false, true, true, true},
      {LayerType::FullyConnected, "Fully", IpVersion::v1, BasicType::FNP, false, false, false, false},
      {LayerType::Convolutional, "Conv", IpVersion::v1, BasicType::CNP, true, false, true, true},
      {LayerType::SeparableConvolutional, "SepConv", IpVersion::v1, BasicType::CNP, true, false, true, true},
      {LayerType::Add, "Add", IpVersion::v2, BasicType::Merge, false, false, false, false},
      {LayerType::Concatenate, "Concatenate", IpVersion::v2, BasicType::Merge, false, false, false, false},
      {LayerType::Conv2D, "Conv2D", IpVersion::v2, BasicType::CNP, true, false, true, true},
      {LayerType::InputConv2D, "InputConv2D", IpVersion::v2, BasicType::HRC, false, true, true, true},
      {LayerType::DepthwiseConv2D, "DepthwiseConv2D", IpVersion::v2, BasicType::CNP, true, false, true, true},
      {LayerType::Conv2DTranspose, "Conv2DTranspose", IpVersion::v2, BasicType::CNP, true, false, true, false},
      {LayerType::Dequantizer, "Dequantizer", IpVersion::none, BasicType::None, false, false, false, false},
      {LayerType::DepthwiseConv2DTranspose, "DepthwiseConv2DTranspose", IpVersion::v2, BasicType::CNP, true, false,
       true, false},
      {LayerType::BufferTempConv, "BufferTempConv", IpVersion::v2, BasicType::TNP_B, true, false, false, false},
      {LayerType::DepthwiseBufferTempConv, "DepthwiseBufferTempConv", IpVersion::v2, BasicType::TNP_B, true, false,
       false, false},
      {LayerType::Dense1D, "Dense1D", IpVersion::v2, BasicType::FNP, false, false, false, false},
      {LayerType::StatefulRecurrent, "StatefulRecurrent", IpVersion::wisp, BasicType::TNP_R, false, false, false,
       false},
      {LayerType::Quantizer, "Quantizer", IpVersion::none, BasicType::None, false, true, false, false},
      {LayerType::WispPostProcessing, "WispPostProcessing", IpVersion::wisp, BasicType::TNP_R, false, false, false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto layer = make(row.type, valid_params(row.type), "given");
    EXPECT_EQ(layer->get_name(), "given");
    EXPECT_EQ(layer->get_default_name(), row.name);
    EXPECT_EQ(layer->ip_version(), row.ip);
    // Each hardware kind from 0 to 6 is tried, and only the row's own kind may report true.
    for (uint32_t kind = 0; kind <= 6; ++kind) {
      EXPECT_EQ(layer->is_mappable_on(static_cast<BasicType>(kind)), static_cast<BasicType>(kind) == row.kind);
    }
    EXPECT_EQ(layer->is_splittable(), row.splittable);
    EXPECT_EQ(layer->is_input_layer(), row.input);
    EXPECT_EQ(dynamic_cast<const HasConvParams*>(layer.get()) != nullptr, row.conv);
    EXPECT_EQ(dynamic_cast<const HasPoolParams*>(layer.get()) != nullptr, row.pool);
    EXPECT_NE(dynamic_cast<const LayerImpl*>(layer.get()), nullptr);
    EXPECT_EQ(layer->params()->layer_type(), row.type);
    // A freshly created layer reports itself as modified.
    EXPECT_TRUE(dynamic_cast<const LayerImpl&>(*layer).is_modified());
  }
}

TEST(LayerFactory, LayerKeepsItsOwnCopyOfTheParameters) {
  auto params = LayerParams::create(LayerType::Dense1D, valid_params(LayerType::Dense1D));
  const auto layer = Layer::create(params.get(), "d");
  // Erasing units from the caller's set leaves the layer's copy with its value of 10.
  params->erase("units");
  EXPECT_EQ(layer->params()->get("units"), 10);
  // The defaults the class inserts go into its own copy only.
  EXPECT_TRUE(layer->params()->has("weights_bits"));
  EXPECT_FALSE(params->has("weights_bits"));
}

TEST(ValidateKeys, ExactKeySetAndItsMessage) {
  const LayerParamsImpl ac(LayerType::Unknown, {{"a", 1}, {"c", 2}});
  // Both sets are printed sorted, with a comma and space after each item, so the expected set {b,
  // a} prints as {a, b, }.
  expect_error<std::runtime_error>([&] { ac.validate_keys({"b", "a"}); },
                                   "Expected keys : {a, b, } received {a, c, }");
  const LayerParamsImpl empty(LayerType::Unknown, {});
  EXPECT_NO_THROW(empty.validate_keys({}));
  expect_error<std::runtime_error>([&] { empty.validate_keys({"a"}); }, "Expected keys : {a, } received {}");
  // Duplicate expected keys are kept in the message, even though the received set holds c only
  // once.
  expect_error<std::runtime_error>([&] { ac.validate_keys({"a", "c", "c"}); },
                                   "Expected keys : {a, c, c, } received {a, c, }");
  const LayerParamsImpl mixed(LayerType::Unknown, {{"activation", 1}, {"act_bits", 1}, {"Z", 1}});
  // Sorting is by byte value, so the uppercase Z comes first and act_bits comes before activation.
  expect_error<std::runtime_error>([&] { mixed.validate_keys({}); },
                                   "Expected keys : {} received {Z, act_bits, activation, }");
}

TEST(LayerFactory, MissingKeyIsReportedAtItsRead) {
  Params params = valid_params(LayerType::Dense1D);
  params.erase("units");
  // The missing key surfaces from make as an invalid_argument that names the key.
  expect_error<std::invalid_argument>([&] { make(LayerType::Dense1D, params); }, "Key units not found");
}

}  // namespace
}  // namespace lumeq
