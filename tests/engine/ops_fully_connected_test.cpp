/*
 * Tests ops::dot_product, which multiplies each uint8 spike of an (h, w, c) tensor by an int8
 * weight per neuron and sums the products. Weights are indexed by the spike's column-major
 * position, k = y + h*(x + w*c), times the neuron count plus the neuron. Each sum wraps to 32 bits
 * and is then saturated to the requested bit width. ops::get_relevant_spikes_fc flattens spikes
 * into that same column-major order. The int8 and int32 conversions, and the types they refuse,
 * are also checked.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/ops/convert.h"
#include "engine/ops/fully_connected.h"
#include "ops_test_util.h"

namespace lumeq {
namespace {

using namespace test;

TEST(OpsFullyConnected, DotProductCases) {
  struct Case {
    const char* name;
    Shape shape;
    std::vector<uint8_t> spikes;
    uint32_t neurons;
    std::vector<int8_t> weights;
    int bits;
    std::vector<int32_t> expected;
  };
  // In the last four cases, at 4 bits 20 saturates to 7 and -20 to -8. A spike of 3 scales both
  // neurons' weights, giving 15 and -21, and no events gives zeros for every neuron.
  const Case cases[] = {
      // storage order h0c0, h0c1, h1c0, h1c1 reads weights 0, 2, 1, 3
      {"ColMajor weight order", {2, 1, 2}, {1, 0, 0, 0}, 1, {10, 20, 30, 40}, 32, {10}},
      {"ColMajor weight order c1", {2, 1, 2}, {0, 1, 0, 0}, 1, {10, 20, 30, 40}, 32, {30}},
      {"ColMajor weight order h1", {2, 1, 2}, {0, 0, 1, 0}, 1, {10, 20, 30, 40}, 32, {20}},
      {"all events", {2, 1, 2}, {1, 1, 1, 1}, 1, {1, 2, 4, 8}, 32, {15}},
      {"saturates high", {1, 1, 1}, {1}, 1, {20}, 4, {7}},
      {"saturates low", {1, 1, 1}, {1}, 1, {-20}, 4, {-8}},
      {"value scales weights", {1, 1, 1}, {3}, 2, {5, -7}, 32, {15, -21}},
      {"no events", {1, 1, 2}, {0, 0}, 3, {1, 1, 1, 1, 1, 1}, 32, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Weights come as one flat tensor of positions times neurons values.
    const auto out = ops::dot_product(*u8(c.shape, c.spikes), c.neurons,
                                      *i8({uint32_t(c.weights.size())}, c.weights), c.bits);
    EXPECT_EQ(out->dimensions(), (Shape{1, 1, c.neurons}));
    EXPECT_EQ(values<int32_t>(*out), c.expected);
  }
}

TEST(OpsFullyConnected, DotProductSumsWrapAt32BitsBeforeSaturating) {
  const uint32_t events = 70000;  // 70000 * 255 * 127 exceeds 2^31
  const auto spikes = u8({events, 1, 1}, std::vector<uint8_t>(events, 255));
  const auto weights = i8({events}, std::vector<int8_t>(events, 127));
  // wrap_to keeps the 32-bit two's complement value of the exact sum, which is negative here. At
  // 20 bits that negative value saturates to -2^19 instead of the positive top, which shows the
  // wrap happens first.
  const int64_t wrapped = wrap_to(wide{events} * 255 * 127, 32);
  ASSERT_LT(wrapped, 0);
  EXPECT_EQ(values<int32_t>(*ops::dot_product(*spikes, 1, *weights, 32))[0], wrapped);
  EXPECT_EQ(values<int32_t>(*ops::dot_product(*spikes, 1, *weights, 20))[0], -(1 << 19));
}

TEST(OpsFullyConnected, DotProductRefusesBadOperands) {
  const auto spikes = u8({1, 1, 2}, {1, 0});
  // Refused: three weights where two positions times two neurons need four, a bit width of 0, and
  // zero neurons.
  EXPECT_THROW(ops::dot_product(*spikes, 2, *i8({3}, {1, 1, 1}), 8), std::invalid_argument);
  EXPECT_THROW(ops::dot_product(*spikes, 1, *i8({2}, {1, 1}), 0), std::invalid_argument);
  expect_message([&] { ops::dot_product(*spikes, 0, *i8({2}, {1, 1}), 8); }, "Cannot have a shape with a dimension set to 0");
  // weights are checked first
  expect_message([&] { ops::dot_product(*i8({1, 1, 2}, {1, 0}), 1, *u8({2}, {1, 1}), 8); },
                 "Wrong requested type a for a tensor of type uint8.");
}

TEST(OpsFullyConnected, DotProductMatchesReferenceOnRandomTensors) {
  Random rng(21);
  for (int round = 0; round < 200; ++round) {
    const Shape shape = rng.shape3(4);
    const uint32_t neurons = static_cast<uint32_t>(rng.between(1, 6));
    const uint32_t h = shape[0], w = shape[1], ch = shape[2];
    auto spikes = rng.fill<uint8_t>(shape.num_elements(), 0, 255);
    for (auto& s : spikes) s = rng.between(0, 2) == 0 ? 0 : s;  // sparse events
    const auto weights = rng.fill<int8_t>(shape.num_elements() * neurons, -128, 127);
    const int bits = static_cast<int>(rng.between(1, 32));
    const auto out = values<int32_t>(
        *ops::dot_product(*u8(shape, spikes), neurons, *i8({uint32_t(weights.size())}, weights), bits));
    for (uint32_t n = 0; n < neurons; ++n) {
      wide sum = 0;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          for (uint32_t c = 0; c < ch; ++c) {
            // k is the column-major index of (y, x, c), while spikes are read row-major; this is
            // the reordering the ColMajor weight cases trace.
            const uint32_t k = y + h * (x + w * c);
            sum += wide{spikes[(y * w + x) * ch + c]} * weights[neurons * k + n];
          }
      // The reference wraps the exact 64-bit sum to 32 bits before saturating, as in the overflow
      // test.
      ASSERT_EQ(out[n], sat(wrap_to(sum, 32), bits)) << "neuron " << n;
    }
  }
}

TEST(OpsFullyConnected, RelevantSpikesInColMajorOrder) {
  // Row-major {1, 2, 3, 4} over (2, 1, 2) comes out as 1, 3, 2, 4: channel 0 of both h first, then
  // channel 1.
  const auto out = ops::get_relevant_spikes_fc(*u8({2, 1, 2}, {1, 2, 3, 4}));
  EXPECT_EQ(out->dimensions(), (Shape{1, 1, 4}));
  EXPECT_EQ(values<uint8_t>(*out), (std::vector<uint8_t>{1, 3, 2, 4}));
  // These ColMajor values hold the same logical tensor as the row-major one above, so the output
  // depends on logical position, not storage.
  const auto col = tensor<uint8_t>(TensorType::uint8, {2, 1, 2}, {1, 3, 2, 4}, Dense::Layout::ColMajor);
  EXPECT_EQ(values<uint8_t>(*ops::get_relevant_spikes_fc(*col)), (std::vector<uint8_t>{1, 3, 2, 4}));
}

TEST(OpsConvert, Conversions) {
  // Narrowing to int8 keeps the low byte: 300 gives 44, -129 gives 127 and 200 gives -56.
  EXPECT_EQ(values<int8_t>(*ops::dense_int8_from_dense(*i32({4}, {300, -129, 200, -1}))),
            (std::vector<int8_t>{44, 127, -56, -1}));
  struct Case {
    const char* name;
    std::shared_ptr<Dense> in;
    std::vector<int32_t> expected;
  };
  // Each listed type widens to int32 with its sign kept: int4 -8 stays -8 and uint8 255 stays 255.
  const Case cases[] = {
      {"int8", i8({2}, {-1, 127}), {-1, 127}},
      {"int4", tensor<int8_t>(TensorType::int4, {1}, {-8}), {-8}},
      {"uint8", u8({2}, {255, 0}), {255, 0}},
      {"uint2", tensor<uint8_t>(TensorType::uint2, {1}, {3}), {3}},
      {"int16", tensor<int16_t>(TensorType::int16, {2}, {-300, 32767}), {-300, 32767}},
      {"int32", i32({2}, {INT32_MIN, 5}), {INT32_MIN, 5}},
  };
  for (const Case& c : cases) {
    const auto out = ops::dense_int32_from_dense(*c.in);
    EXPECT_EQ(out->type(), TensorType::int32) << c.name;
    EXPECT_EQ(values<int32_t>(*out), c.expected) << c.name;
  }
}

TEST(OpsConvert, RefusedTypes) {
  const struct {
    std::shared_ptr<Dense> in;
    const char* message;
  } cases[] = {
      {tensor<float>(TensorType::float32, {1}, {1.f}), "Unexpected input type."},
      {tensor<uint16_t>(TensorType::uint16, {1}, {1}), "Unexpected input type."},
      {tensor<int8_t>(TensorType::bit, {1}, {1}), "Wrong requested type h for a tensor of type bit."},
  };
  for (const auto& c : cases) {
    expect_message([&] { ops::dense_int32_from_dense(*c.in); }, c.message);
  }
  // The int8 conversion refuses an input that is already int8.
  EXPECT_THROW(ops::dense_int8_from_dense(*i8({1}, {1})), std::runtime_error);
}

}  // namespace
}  // namespace lumeq
