/*
 * Tests how the bitwidth of integer tensors is evaluated and the verdicts built from it. A helper
 * fills a one-dimensional row-major tensor with raw values. A table pairs each tensor with the
 * smallest width expected for its type, and a float tensor is refused. A minimal layer then holds
 * variables, so that the messages of bitwidth_violation and the mapping status of check_bitwidth
 * can be compared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "model/bitwidth.h"
#include "model/layer_impl.h"

namespace lumeq {
namespace {

// Copies values.size() * sizeof(T) raw bytes into the new tensor's buffer, so T decides how each
// value is laid out in memory.
template <typename T>
std::shared_ptr<Dense> tensor(TensorType type, std::vector<T> values) {
  std::shared_ptr<Dense> t = Dense::create(type, Shape{static_cast<uint32_t>(values.size())}, Dense::Layout::RowMajor);
  std::memcpy(t->buffer()->data(), values.data(), values.size() * sizeof(T));
  return t;
}

TEST(EvaluateBitwidth, SmallestWidthHoldingEveryValue) {
  struct Row {
    std::shared_ptr<Dense> t;
    int bits;
  };
  // Signed types count a sign bit: 0, -1 and 1 take 2 bits, 2 and -3 take 3, and 65535 held in
  // int32 takes 17. Unsigned types have no sign bit, so 0 and 1 take 1 bit and 255 takes 8.
  const Row rows[] = {
      {tensor<int8_t>(TensorType::int8, {-128}), 8},  {tensor<int8_t>(TensorType::int8, {127}), 8},
      {tensor<int8_t>(TensorType::int8, {0}), 2},     {tensor<int8_t>(TensorType::int8, {-1, 1}), 2},
      {tensor<int8_t>(TensorType::int8, {2}), 3},     {tensor<int8_t>(TensorType::int8, {-3}), 3},
      {tensor<int32_t>(TensorType::int32, {65535}), 17},
      {tensor<int32_t>(TensorType::int32, {INT32_MIN}), 32},
      {tensor<int32_t>(TensorType::int32, {INT32_MAX}), 32},
      {tensor<int16_t>(TensorType::int16, {-32768}), 16},
      {tensor<uint8_t>(TensorType::uint8, {0}), 1},   {tensor<uint8_t>(TensorType::uint8, {1}), 1},
      {tensor<uint8_t>(TensorType::uint8, {2}), 2},   {tensor<uint8_t>(TensorType::uint8, {255}), 8},
      {tensor<uint16_t>(TensorType::uint16, {65535}), 16},
      {tensor<int8_t>(TensorType::bit, {0, 1}), 1},
  };
  for (const Row& row : rows) {
    // The type name labels whichever row fails.
    EXPECT_EQ(evaluate_bitwidth(*row.t), row.bits) << Tensor::type_name(row.t->type());
  }
  try {
    // A float tensor has no integer width and is refused with a runtime_error.
    evaluate_bitwidth(*tensor<float>(TensorType::float32, {1.0f}));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Wrong tensor type: cannot evaluate the bitwidth.");
  }
}

// A Conv2D layer that needs no layer class: it maps onto no basic type, and it exposes
// add_variable so the test can declare variables.
class BareLayer : public LayerImpl {
 public:
  BareLayer() : LayerImpl(LayerParams::create(LayerType::Conv2D, {}), "conv") {}
  IpVersion ip_version() const override { return IpVersion::v2; }
  bool is_mappable_on(hw::BasicType) const override { return false; }
  bool is_splittable() const override { return false; }
  bool is_input_layer() const override { return false; }
  using LayerImpl::add_variable;
};

TEST(BitwidthViolation, VerdictAndMessages) {
  BareLayer layer;
  layer.add_variable("weights", TensorType::int8, Shape{1});
  layer.variables().set("weights", tensor<int8_t>(TensorType::int8, {-9}));
  // -9 needs 5 signed bits, just as -3 needs 3 above, so a 4-bit limit reports 5 and a 5-bit limit
  // passes with an empty text.
  EXPECT_EQ(bitwidth_violation(layer, 4, "weights", true),
            "The variable weights should only contain signed values that use no more than 4-bit, 5 detected.");
  EXPECT_EQ(bitwidth_violation(layer, 5, "weights", true), "");
  // A missing variable counts as a violation only when the last argument is true; otherwise the
  // check yields an empty text.
  EXPECT_EQ(bitwidth_violation(layer, 4, "bias", false), "");
  EXPECT_EQ(bitwidth_violation(layer, 4, "bias", true), "No variable named 'bias'.");
  layer.add_variable("shift", TensorType::uint8, Shape{1});
  layer.variables().set("shift", tensor<uint8_t>(TensorType::uint8, {200}));
  // 200 needs 8 unsigned bits, so the message says unsigned and reports 8.
  EXPECT_EQ(bitwidth_violation(layer, 4, "shift", false),
            "The variable shift should only contain unsigned values that use no more than 4-bit, 8 detected.");

  // check_bitwidth carries the same verdict as a mapping status of the layer.
  layer.set_name("conv");
  EXPECT_FALSE(check_bitwidth(layer, 5, "weights", true).failed);
  const MappingStatus refused = check_bitwidth(layer, 4, "bias", true);
  EXPECT_TRUE(refused.failed);
  // A failed status carries the violation text after a prefix that names the layer.
  EXPECT_EQ(refused.to_string(), "Cannot map layer 'conv'. No variable named 'bias'.");
}

}  // namespace
}  // namespace lumeq
