/*
 * Checks that ops::dequantize turns an int32 tensor into a float32 tensor of the same shape by
 * multiplying each value by the scale of its last-dimension channel. The hand-picked cases and
 * refusals come first, then a comparison with a double-precision reference on random tensors.
 */
#include <gtest/gtest.h>

#include "engine/ops/dequantize.h"
#include "ops_test_util.h"

namespace lumeq {
namespace {

using namespace test;

TEST(OpsDequantize, Cases) {
  const auto f32 = [](Shape s, std::vector<float> v) { return tensor(TensorType::float32, s, v); };
  struct Case {
    const char* name;
    std::shared_ptr<Dense> in, scales;
    std::vector<float> expected;
  };
  // Each expected value is the input times its channel's scale: 10*0.5=5, -4*2=-8, 7*-1=-7. One
  // scale serves every element of a one-channel tensor. 2^24+1 has no exact float, so it becomes
  // 16777216 before the multiply by 1.
  const Case cases[] = {
      {"per channel", i32({1, 1, 3}, {10, -4, 7}), f32({3}, {0.5f, 2.f, -1.f}), {5.f, -8.f, -7.f}},
      {"one channel", i32({2, 2, 1}, {1, 2, 3, 4}), f32({1}, {0.25f}), {0.25f, 0.5f, 0.75f, 1.f}},
      {"rounds to float first", i32({1}, {(1 << 24) + 1}), f32({1}, {1.f}), {16777216.f}},
  };
  for (const Case& c : cases) {
    const auto out = ops::dequantize(*c.in, *c.scales);
    EXPECT_EQ(out->type(), TensorType::float32) << c.name;
    EXPECT_EQ(out->dimensions(), c.in->dimensions()) << c.name;
    EXPECT_EQ(values<float>(*out), c.expected) << c.name;
  }
  // Each refused pair must throw the typed-read message shown: first an int16 input, then an int32
  // scales tensor.
  const struct {
    std::shared_ptr<Dense> in, scales;
    const char* message;
  } refused[] = {
      {tensor<int16_t>(TensorType::int16, {1}, {1}), f32({1}, {1.f}), "Wrong requested type i for a tensor of type int16."},
      {tensor<int16_t>(TensorType::int16, {1}, {1}), i32({1}, {1}), "Wrong requested type f for a tensor of type int32."},
  };
  for (const auto& c : refused) {
    expect_message([&] { ops::dequantize(*c.in, *c.scales); }, c.message);
  }
  // Two scales against a last dimension of three are refused.
  EXPECT_THROW(ops::dequantize(*i32({1, 3}, {1, 2, 3}), *f32({2}, {1.f, 1.f})), std::invalid_argument);
}

// Reference: the exact product of two floats fits a double, so rounding it
// once to float is what a single-precision multiply gives.
TEST(OpsDequantize, MatchesReferenceOnRandomTensors) {
  Random rng(61);
  for (int round = 0; round < 100; ++round) {
    const Shape shape = rng.shape3(4);
    const uint32_t ch = shape[2];
    const auto x = rng.fill<int32_t>(shape.num_elements(), INT32_MIN, INT32_MAX);
    std::vector<float> s(ch);
    // Each scale is an integer below 2^24 divided by a power of two, so it is exact in float and
    // the reference multiplies the same value the op reads.
    for (auto& v : s) v = static_cast<float>(rng.between(-1000000, 1000000)) / 4096.f;
    const auto out = values<float>(*ops::dequantize(*i32(shape, x), *tensor(TensorType::float32, {ch}, s)));
    for (size_t i = 0; i < x.size(); ++i) {
      // Each value goes through float first, as the rounding case shows. Its scale is s[i % ch]
      // because the last dimension varies fastest in row-major order.
      const double exact = static_cast<double>(static_cast<float>(x[i])) * s[i % ch];
      ASSERT_EQ(out[i], static_cast<float>(exact)) << i;
    }
  }
}

}  // namespace
}  // namespace lumeq
