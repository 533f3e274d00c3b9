/*
 * Tests ops::quantize. For each value it produces round(value * scale[c]) + zero[c], clamped to a
 * bits-wide range of the output type, where c is the last-dimension channel. Float inputs round
 * half away from zero and send NaN to the zero point. Integer inputs are only clamped. The
 * channels-first flag transposes a 3-D (C, H, W) input to (H, W, C) before quantizing. Bad widths,
 * short channel tables and non-3-D channels-first inputs are refused.
 */
#include "engine/ops/quantize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ops_test_util.h"

namespace lumeq {
namespace {

using test::tensor;
using test::values;

// Builds a float32 tensor of per-channel scales, one entry per channel.
std::shared_ptr<Dense> scales(std::vector<float> v) {
  return tensor(TensorType::float32, Shape{uint32_t(v.size())}, v);
}
// Naming these instantiations keeps the template argument comma out of EXPECT_THROW, whose macro
// arguments would otherwise split there.
const auto quantize_s8 = &ops::quantize<signed char, signed char>;
const auto quantize_f8 = &ops::quantize<float, signed char>;

std::shared_ptr<Dense> zeros(std::vector<uint8_t> v) {
  return tensor(TensorType::uint8, Shape{uint32_t(v.size())}, v);
}

TEST(Quantize, FloatInputsRoundHalfAwayFromZeroAndClamp) {
  auto in = tensor(TensorType::float32, Shape{4, 1}, std::vector<float>{3.f, -3.f, 1000.f, -100.f});
  // 3 * 0.5 = 1.5 rounds to 2, plus 10 gives 12. -1.5 rounds to -2, giving 8. 510 clamps to 255
  // and -40 clamps to 0.
  EXPECT_EQ(values<uint8_t>(*ops::quantize<float, unsigned char>(*in, *scales({0.5f}), *zeros({10}),
                                                                 false, 8)),
            (std::vector<uint8_t>{12, 8, 255, 0}));
  auto s4 = tensor(TensorType::float32, Shape{5, 1},
                   std::vector<float>{7.4f, 7.5f, -9.f, -2.5f, NAN});
  // The signed 4-bit range is -8..7. So 7.5 rounds to 8 and clamps to 7, -2.5 rounds away to -3,
  // and NaN gives the zero point 0.
  EXPECT_EQ(values<int8_t>(*ops::quantize<float, signed char>(*s4, *scales({1.f}), *zeros({0}),
                                                              false, 4)),
            (std::vector<int8_t>{7, 7, -8, -3, 0}));
  // Just below a half stays down; per-channel scales and zero points.
  auto edges = tensor(TensorType::float32, Shape{2, 1}, std::vector<float>{0.49999997f, -0.49999997f});
  EXPECT_EQ(values<uint8_t>(*ops::quantize<float, unsigned char>(*edges, *scales({1.f}), *zeros({10}), false, 8)),
            (std::vector<uint8_t>{10, 10}));
  auto three = tensor(TensorType::float32, Shape{2, 3}, std::vector<float>{3.f, 3.f, 3.f, -1.f, 2.5f, 0.25f});
  // Second row: -1 * 0.5 = -0.5 rounds to -1 and clamps to 0, and 0.25 * 2 = 0.5 rounds to 1, plus
  // zero point 2 gives 3.
  EXPECT_EQ(values<uint8_t>(*ops::quantize<float, unsigned char>(*three, *scales({0.5f, 1.f, 2.f}),
                                                                 *zeros({0, 1, 2}), false, 8)),
            (std::vector<uint8_t>{2, 4, 8, 0, 4, 3}));
  auto huge = tensor(TensorType::float32, Shape{2, 1}, std::vector<float>{3e9f, -3e9f});
  // Products far beyond the int32 range clamp to the ends instead of wrapping.
  EXPECT_EQ(values<int8_t>(*ops::quantize<float, signed char>(*huge, *scales({1.f}), *zeros({0}),
                                                              false, 8)),
            (std::vector<int8_t>{127, -128}));
}

// Long inputs run through the vectorised loop, not its scalar remainder:
// halves, values just below a half, NaN, infinities and products beyond the
// 32-bit range at every lane position, three channels (a period that does
// not divide the vector width), checked against round-half-away-from-zero.
TEST(Quantize, EdgeValuesInsideVectorLoopMatchTheRoundingFormula) {
  const std::vector<float> edges = {0.5f,  -0.5f, 1.5f,        -1.5f,        2.5f,    -2.5f, 0.49999997f,
                                    -0.49999997f, NAN, INFINITY, -INFINITY, 3e9f, -3e9f, 126.5f, -127.5f,
                                    7.25f, -0.f};
  const std::vector<float> scale = {1.f, 0.5f, 3.f};
  const std::vector<uint8_t> zero = {0, 3, 1};
  std::vector<float> in;
  for (int rep = 0; rep < 9; ++rep) {
    // Each repetition rotates the edge list by one lane, and odd repetitions double the values:
    // halves then become whole numbers and 3e9 becomes 6e9.
    for (size_t i = 0; i < edges.size(); ++i) in.push_back(edges[(i + rep) % edges.size()] * float(1 + rep % 2));
  }
  while (in.size() % 3) in.push_back(0.5f);
  // Three channels per place, so the flat index modulo 3 picks each value's scale and zero point.
  const auto places = uint32_t(in.size() / 3);
  auto input = tensor(TensorType::float32, Shape{places, 3}, in);
  for (int bits : {8, 4}) {
    // The signed bits-wide range, -8..7 for 4 bits.
    const double lo = -std::ldexp(1.0, bits - 1), hi = std::ldexp(1.0, bits - 1) - 1;
    const auto got = values<int8_t>(*ops::quantize<float, signed char>(*input, *scales(scale), *zeros(zero), false,
                                                                       bits));
    for (size_t i = 0; i < in.size(); ++i) {
      const float product = in[i] * scale[i % 3];
      // The product is rounded in double with std::round, which rounds halves away from zero. NaN
      // maps to level 0 before the zero point is added.
      double level = std::isnan(product) ? 0.0 : std::round(double(product));
      level = std::min(std::max(level + zero[i % 3], lo), hi);
      EXPECT_EQ(got[i], int8_t(level)) << "element " << i << " input " << in[i] << " bits " << bits;
    }
  }
}

TEST(Quantize, IntegerInputsAreOnlyClamped) {
  auto s8 = tensor(TensorType::int8, Shape{2, 1}, std::vector<int8_t>{-128, 127});
  // Scale 9 and zero point 3 leave int8 values unchanged. At 4 bits, -128 and 127 clamp to -8 and
  // 7.
  EXPECT_EQ(values<int8_t>(*ops::quantize<signed char, signed char>(*s8, *scales({9.f}),
                                                                    *zeros({3}), false, 8)),
            (std::vector<int8_t>{-128, 127}));
  EXPECT_EQ(values<int8_t>(*ops::quantize<signed char, signed char>(*s8, *scales({9.f}),
                                                                    *zeros({3}), false, 4)),
            (std::vector<int8_t>{-8, 7}));
  auto u8 = tensor(TensorType::uint8, Shape{2, 1}, std::vector<uint8_t>{200, 3});
  // The unsigned 4-bit range is 0..15, so 200 becomes 15.
  EXPECT_EQ(values<uint8_t>(*ops::quantize<unsigned char, unsigned char>(*u8, *scales({1.f}),
                                                                         *zeros({0}), false, 4)),
            (std::vector<uint8_t>{15, 3}));
  auto i32 = tensor(TensorType::int32, Shape{1, 1}, std::vector<int32_t>{1});
  // An int32 tensor given to the signed char instantiation raises runtime_error.
  EXPECT_THROW(quantize_s8(*i32, *scales({1.f}), *zeros({0}), false, 8),
               std::runtime_error);
}

TEST(Quantize, ChannelsFirstMovesChannelsLast) {
  std::vector<float> in(12);
  for (int i = 0; i < 12; ++i) in[i] = float(i);
  auto input = tensor(TensorType::float32, Shape{3, 2, 2}, in);  // (C, H, W)
  // Channel c is scaled by c + 1 with zero point c, and the output shape becomes {H, W, C}.
  auto out = ops::quantize<float, unsigned char>(*input, *scales({1.f, 2.f, 3.f}),
                                                 *zeros({0, 1, 2}), true, 8);
  EXPECT_EQ(out->dimensions(), (Shape{2, 2, 3}));
  const auto v = values<uint8_t>(*out);
  for (int h = 0; h < 2; ++h)
    for (int w = 0; w < 2; ++w)
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(v[(h * 2 + w) * 3 + c], in[(c * 2 + h) * 2 + w] * (c + 1) + c);
}

TEST(Quantize, RefusesBadWidthsShortChannelsAndNon3dChannelsFirst) {
  auto in = tensor(TensorType::float32, Shape{2, 2}, std::vector<float>(4, 1.f));
  // Width 9 exceeds signed char and is refused.
  EXPECT_THROW(quantize_f8(*in, *scales({1.f, 1.f}), *zeros({0, 0}), false, 9),
               std::invalid_argument);
  // One scale for two channels is refused.
  EXPECT_THROW(quantize_f8(*in, *scales({1.f}), *zeros({0, 0}), false, 8),
               std::invalid_argument);
  try {
    // A 2-D input with channels-first fails inside transpose.
    ops::quantize<float, signed char>(*in, *scales({1.f, 1.f}), *zeros({0, 0}), true, 8);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Dense::transpose only supports 3D tensors.");
  }
}

}  // namespace
}  // namespace lumeq
