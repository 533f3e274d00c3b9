/*
 * Checks the device quantization ops against hand-computed values. Float inputs are multiplied by
 * a per-channel scale, offset by the zero point, rounded and clamped to the program's input bit
 * width and sign. Integer inputs are only clamped, and channels-first inputs come out
 * channels-last. Dequantize subtracts a per-channel shift and multiplies by a scale, and
 * Dense::transpose permutes three axes. Each test builds a Program from a ProgramPlan whose
 * per-channel values the ops read through program.info, wraps literal vectors with tensor() and
 * reads results back with values_of().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/expect_error.h"
#include "device/program_fixture.h"
#include "device/quantization.h"
#include "model/dense.h"

namespace lumeq {
namespace {

using device_test::Program;
using device_test::ProgramPlan;
using test::expect_error;

// Copies the vector's bytes (element count times sizeof(T)) into a new row-major Dense; only the
// byte count is passed, so T has to match the element width of the given TensorType.
template <typename T>
std::shared_ptr<const Dense> tensor(TensorType type, const Shape& shape, const std::vector<T>& values) {
  return Dense::copy(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T), type, shape,
                     Dense::Layout::RowMajor);
}

// Reads dense.size() elements of T from the tensor's data, so T must be the tensor's element type
// for the read to stay inside it.
template <typename T>
std::vector<T> values_of(const Dense& dense) {
  const T* data = dense.data<T>();
  return std::vector<T>(data, data + dense.size());
}

// A plan with a single scale and zero point; callers quantizing several channels widen both, since
// quantize refuses inputs with more channels than scales.
ProgramPlan input_program(uint8_t bits, bool sign, float scale, uint8_t zero_point) {
  ProgramPlan plan;
  plan.input_bits = bits;
  plan.input_sign = sign;
  plan.input_scales = {scale};
  plan.input_zero_points = {zero_point};
  return plan;
}

TEST(Quantize, FloatInputsScaledRoundedAndClamped) {
  const Shape shape{1, 1, 4};
  struct Case {
    ProgramPlan plan;
    std::vector<float> in;
    std::vector<int> out;
  };
  // Each output is x * scale + zero point, rounded and clamped. With scale 0.5 and zero point 10,
  // 3.0 gives 11.5, which becomes 12, and -2.5 gives 8.75, which becomes 9. The 4-bit signed case
  // clamps to 0..15, so -3 becomes 0. With scale 2 and zero point 128, -64.5 gives -1, which is
  // clamped to 0.
  const Case cases[] = {
      {input_program(8, false, 1.0f, 0), {2.5f, -2.5f, 300.0f, 3.0e10f}, {3, 0, 255, 255}},
      {input_program(8, true, 0.5f, 10), {3.0f, -1000.0f, -2.5f, 1000.0f}, {12, -128, 9, 127}},
      {input_program(4, true, 1.0f, 0), {20.0f, -3.0f, 7.4f, 7.5f}, {15, 0, 7, 8}},
      {input_program(8, false, 2.0f, 128), {-64.0f, -64.5f, 63.6f, 0.0f}, {0, 0, 255, 128}},
  };
  for (const Case& c : cases) {
    Program program([&] {
      ProgramPlan plan = c.plan;
      // The last axis of the shape holds 4 channels, so the one scale and zero point are repeated
      // for each channel.
      plan.input_scales.assign(4, plan.input_scales[0]);
      plan.input_zero_points.assign(4, plan.input_zero_points[0]);
      return plan;
    }());
    const auto input = tensor(TensorType::float32, shape, c.in);
    std::vector<int> got;
    // The plan's sign picks the output element type; values are widened to int so either
    // instantiation compares against the same expected vector.
    if (c.plan.input_sign) {
      for (int8_t v : values_of<int8_t>(*ops::quantize<float, signed char>(input, program.info))) got.push_back(v);
    } else {
      for (uint8_t v : values_of<uint8_t>(*ops::quantize<float, unsigned char>(input, program.info))) got.push_back(v);
    }
    EXPECT_EQ(got, c.out);
  }
}

TEST(Quantize, IntegerInputsOnlyBroughtIntoRange) {
  const Shape shape{1, 1, 3};
  struct Case {
    uint8_t bits;
    bool sign;
    std::vector<int8_t> i8_out;   // for inputs -5, 100, 20
    std::vector<uint8_t> u8_out;  // for inputs 200, 100, 20
  };
  // Scale 9 and zero point 50 would change any scaled value, so the matching outputs show integer
  // inputs are only clamped. Unsigned 8-bit turns int8 -5 into 0, signed 8-bit turns uint8 200
  // into 127, and 4 bits clamps either input to 0..15.
  const Case cases[] = {
      {8, false, {0, 100, 20}, {200, 100, 20}},
      {8, true, {-5, 100, 20}, {127, 100, 20}},
      {4, false, {0, 15, 15}, {15, 15, 15}},
  };
  for (const Case& c : cases) {
    ProgramPlan plan = input_program(c.bits, c.sign, 9.0f, 50);
    plan.input_scales.assign(3, 9.0f);
    plan.input_zero_points.assign(3, 50);
    const Program program(plan);
    const auto i8 = tensor<int8_t>(TensorType::int8, shape, {-5, 100, 20});
    const auto u8 = tensor<uint8_t>(TensorType::uint8, shape, {200, 100, 20});
    EXPECT_EQ(values_of<int8_t>(*ops::quantize<signed char, signed char>(i8, program.info)), c.i8_out);
    EXPECT_EQ(values_of<uint8_t>(*ops::quantize<unsigned char, unsigned char>(u8, program.info)), c.u8_out);
  }
}

TEST(Quantize, ChannelsFirstInputsAreMovedChannelsLast) {
  ProgramPlan plan = input_program(8, false, 1.0f, 0);
  plan.input_channels_first = true;
  // Channel c gets scale c + 1 and zero point c.
  plan.input_scales = {1.0f, 2.0f, 3.0f};
  plan.input_zero_points = {0, 1, 2};
  const Program program(plan);
  // (c, y, x) = (3, 2, 2), value 10c + 2y + x.
  std::vector<float> in;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) in.push_back(static_cast<float>(10 * c + 2 * y + x));
  const auto out = ops::quantize<float, unsigned char>(tensor(TensorType::float32, Shape{3, 2, 2}, in), program.info);
  ASSERT_EQ(out->dimensions(), Shape({2, 2, 3}));
  const uint8_t* q = out->data<uint8_t>();
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < 3; ++c) {
        // Output is channels-last at (y * 2 + x) * 3 + c, holding v * (c + 1) + c; for c = 2, y =
        // 1, x = 1, v is 23 and the result is 23 * 3 + 2 = 71.
        EXPECT_EQ(q[(y * 2 + x) * 3 + c], (10 * c + 2 * y + x) * (c + 1) + c) << y << x << c;
      }
}

TEST(Quantize, RefusedInputs) {
  ProgramPlan plan = input_program(8, true, 1.0f, 0);
  const Program program(plan);
  // A two-dimensional float input passes the rank check.
  auto flat = tensor<float>(TensorType::float32, Shape{1, 1}, {1.0f});
  const auto quantized = ops::quantize<float, signed char>(flat, program.info);
  EXPECT_EQ(quantized->dimensions(), Shape({1, 1}));
  // The same rank-2 shape is refused for an int8 input.
  auto i8_2d = tensor<int8_t>(TensorType::int8, Shape{1, 1}, {1});
  expect_error<std::runtime_error>([&] { ops::quantize<signed char, signed char>(i8_2d, program.info); },
                                   "quantize expects a 3D float inputs");
  // An int8 tensor given to the float instantiation throws, because the input element type must
  // match the template's.
  auto wrong = tensor<int8_t>(TensorType::int8, Shape{1, 1, 1}, {1});
  EXPECT_THROW((ops::quantize<float, signed char>(wrong, program.info)), std::runtime_error);
  // More channels than the program has scales for.
  auto wide = tensor<float>(TensorType::float32, Shape{1, 1, 2}, {1.0f, 2.0f});
  expect_error<std::runtime_error>([&] { ops::quantize<float, signed char>(wide, program.info); },
                                   "quantize: the program holds 1 input scales for 2 channels");
}

TEST(Dequantize, OffsetThenScalePerChannel) {
  ProgramPlan plan;
  // Each output is (value - shift) * scale for its channel: 100 gives (100 - 20) * 0.5 = 40, and 5
  // gives (5 + 128) * 1 = 133.
  plan.output_shift = {20, -128};
  plan.output_scales = {0.5f, 1.0f};
  const Program program(plan);
  const Shape shape{1, 1, 2};
  EXPECT_EQ(values_of<float>(*ops::dequantize<int>(*tensor<int32_t>(TensorType::int32, shape, {100, 5}),
                                                   program.info)),
            std::vector<float>({40.0f, 133.0f}));
  // -128 gives (-128 - 20) * 0.5 = -74 on channel 0 and 0 on channel 1; the int16 row follows the
  // same rule to -160 and 428.
  EXPECT_EQ(values_of<float>(*ops::dequantize<signed char>(*tensor<int8_t>(TensorType::int8, shape, {-128, -128}),
                                                           program.info)),
            std::vector<float>({-74.0f, 0.0f}));
  EXPECT_EQ(values_of<float>(*ops::dequantize<short>(*tensor<int16_t>(TensorType::int16, shape, {-300, 300}),
                                                     program.info)),
            std::vector<float>({-160.0f, 428.0f}));
  expect_error<std::runtime_error>(
      [&] { ops::dequantize<int>(*tensor<int32_t>(TensorType::int32, Shape{2}, {1, 2}), program.info); },
      "dequantize expects a 3D Dense");
  expect_error<std::runtime_error>(
      [&] { ops::dequantize<int>(*tensor<int32_t>(TensorType::int32, Shape{1, 1, 3}, {1, 2, 3}), program.info); },
      "dequantize: the program holds 2 output shifts for 3 channels");
}

TEST(Transpose, PermutesTheThreeAxes) {
  std::vector<uint8_t> values(24);
  for (uint8_t i = 0; i < 24; ++i) values[i] = i;
  const auto in = tensor(TensorType::uint8, Shape{2, 3, 4}, values);
  // The identity permutation yields a tensor equal to the input.
  EXPECT_TRUE(*in->transpose<unsigned char>({0, 1, 2}) == *in);
  // Output axis n takes input axis perm[n], so shape (2, 3, 4) becomes (4, 2, 3) and out[k][i][j]
  // equals in[i][j][k], hence the flat indices k * 6 + i * 3 + j and i * 12 + j * 4 + k.
  const auto out = in->transpose<unsigned char>({2, 0, 1});
  ASSERT_EQ(out->dimensions(), Shape({4, 2, 3}));
  for (uint32_t i = 0; i < 2; ++i)
    for (uint32_t j = 0; j < 3; ++j)
      for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(out->data<uint8_t>()[k * 6 + i * 3 + j], values[i * 12 + j * 4 + k]);
  // Both a permutation of fewer than three axes and one that repeats an axis are refused.
  expect_error<std::runtime_error>([&] { in->transpose<unsigned char>({0, 1}); },
                                   "Dense::transpose only supports 3D tensors.");
  expect_error<std::runtime_error>([&] { in->transpose<unsigned char>({0, 0, 1}); },
                                   "Dense::transpose expects a permutation of the axes 0, 1 and 2.");
}

}  // namespace
}  // namespace lumeq
