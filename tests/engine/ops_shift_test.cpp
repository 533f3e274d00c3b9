/*
 * Tests the shift kernels. The scalar helpers are lshift_op, which saturates to 64 bits,
 * floor_rshift_op, rounded_rshift_op, and shift_value, whose sign picks the direction. The tensor
 * kernels shift int32 tensors per channel (the last dimension) and saturate to a given width;
 * shift_out and scale_out can also return a narrower type. Fixed cases pin rounding, saturation,
 * refused amounts and type and size errors. Seeded random rounds compare every element with
 * ref_shift's exact 128-bit arithmetic.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

#include "engine/ops/shift.h"
#include "ops_test_util.h"

namespace lumeq {
namespace {

using namespace test;
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
// These are the exact messages expect_message compares; an amount is refused according to its
// direction, so shift_value(1, -32) gets the right-shift message.
const char* const kLeft = "Cannot perform a left shift higher than 31.";
const char* const kRight = "Cannot perform a right shift higher than 31.";

TEST(OpsShift, ScalarOperations) {
  using Op = int64_t (*)(int64_t, int);
  struct Case {
    const char* name;
    Op op;
    int64_t value;
    int amount;
    int64_t expected;
  };
  // Rounded right shifts add half the divisor before flooring: -5 >> 1 gives floor(-4/2) = -2, and
  // -1 >> 1 gives 0. Near kMax64 the sum must not overflow, so the result is 2^63 / 2 = 2^62. Left
  // shifts saturate: 2^40 << 31 = 2^71 clamps to kMax64. shift_value with -1 rounds the same way:
  // (-3 + 1) / 2 = -1.
  const Case cases[] = {
      {"rounded 5>>1", ops::rounded_rshift_op, 5, 1, 3},
      {"rounded -5>>1", ops::rounded_rshift_op, -5, 1, -2},
      {"rounded -1>>1", ops::rounded_rshift_op, -1, 1, 0},
      {"rounded 1>>1", ops::rounded_rshift_op, 1, 1, 1},
      {"rounded by 0", ops::rounded_rshift_op, -7, 0, -7},
      {"rounded near max", ops::rounded_rshift_op, kMax64, 1, int64_t{1} << 62},
      {"floor -1>>1", ops::floor_rshift_op, -1, 1, -1},
      {"floor -5>>1", ops::floor_rshift_op, -5, 1, -3},
      {"floor 5>>1", ops::floor_rshift_op, 5, 1, 2},
      {"left saturates high", ops::lshift_op, int64_t{1} << 40, 31, kMax64},
      {"left saturates low", ops::lshift_op, -(int64_t{1} << 40), 31, kMin64},
      {"left by 0", ops::lshift_op, 3, 0, 3},
      {"left negative", ops::lshift_op, -3, 31, -3 * (int64_t{1} << 31)},
      {"left by 31", ops::lshift_op, 1, 31, int64_t{1} << 31},
      {"shift_value right rounds", ops::shift_value, -3, -1, -1},
      {"shift_value left", ops::shift_value, 3, 2, 12},
      {"shift_value zero", ops::shift_value, -9, 0, -9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op(c.value, c.amount), c.expected) << c.name;
  }
}

// The tensor kernels check the amounts they read, not only the scalar ops do. A uint8 amount of
// 200 is above 31, and an int8 amount of -128 or -40 is a right shift by 128 or 40. A wrong
// element type for the amounts, the inputs, or the scales (uint16 with 8 output bits) gets the
// type message instead.
TEST(OpsShift, AmountsAbove31AreRefusedInTheirDirection) {
  const auto in = i32({1, 1, 1}, {5});
  const auto u200 = u8({1}, {200});
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"lshift_op 32", [] { ops::lshift_op(1, 32); }, kLeft},
      {"floor_rshift_op 32", [] { ops::floor_rshift_op(1, 32); }, kRight},
      {"rounded_rshift_op 32", [] { ops::rounded_rshift_op(1, 32); }, kRight},
      {"shift_value 32", [] { ops::shift_value(1, 32); }, kLeft},
      {"shift_value -32", [] { ops::shift_value(1, -32); }, kRight},
      {"lshift uint8 200", [&] { ops::lshift(*in, *u200, 32); }, kLeft},
      {"rshift uint8 200", [&] { ops::rshift(*in, *u200, 32); }, kRight},
      {"rounded_rshift uint8 200", [&] { ops::rounded_rshift(*in, *u200, 32); }, kRight},
      {"shift int8 -128", [&] { ops::shift(*in, *i8({1}, {-128}), 32); }, kRight},
      {"shift int8 32", [&] { ops::shift(*in, *i8({1}, {32}), 32); }, kLeft},
      {"shift uint8 200", [&] { ops::shift(*in, *u200, 32); }, kLeft},
      {"shift_out int8 -128", [&] { ops::shift_out(*in, *i8({1}, {-128}), 32); }, kRight},
      {"scale_out int8 -40", [&] { ops::scale_out(*in, *u8({1}, {1}), *i8({1}, {-40}), 8, 32); },
       kRight},
      {"shift int4 amounts", [&] { ops::shift(*in, *tensor<int8_t>(TensorType::int4, {1}, {1}), 32); },
       "Wrong requested type h for a tensor of type int4."},
      {"int16 inputs", [&] { ops::lshift(*tensor<int16_t>(TensorType::int16, {1}, {1}), *u200, 8); },
       "Wrong requested type i for a tensor of type int16."},
      {"scale_out uint16 scales below 16 bits",
       [&] { ops::scale_out(*in, *tensor<uint16_t>(TensorType::uint16, {1}, {1}), *i8({1}, {0}), 8, 32); },
       "Wrong requested type h for a tensor of type uint16."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_message(c.call, c.message);
  }
  // 31 is the largest amount accepted in either direction, and -1 >> 31 floors to -1.
  EXPECT_EQ(ops::lshift_op(1, 31), int64_t{1} << 31);
  EXPECT_EQ(ops::floor_rshift_op(-1, 31), -1);
}

TEST(OpsShift, TensorShiftsSaturateAndRound) {
  // 100 << 1 = 200 and -200 do not fit in 8 bits, so they clamp to 127 and -128; the tensor stays
  // int32.
  const auto in = i32({1, 1, 2}, {100, -100});
  EXPECT_EQ(values<int32_t>(*ops::lshift(*in, *u8({2}, {1, 1}), 8)),
            (std::vector<int32_t>{127, -128}));

  const auto minus3 = i32({1, 1, 1}, {-3});
  const auto back1 = i8({1}, {-1});
  // shift floors a right shift: -3 >> 1 = floor(-1.5) = -2. shift_out rounds to (-3 + 1) / 2 = -1
  // and returns int8 at width 8, but int32 at width 9.
  EXPECT_EQ(values<int32_t>(*ops::shift(*minus3, *back1, 32)), std::vector<int32_t>{-2});
  const auto rounded = ops::shift_out(*minus3, *back1, 8);
  EXPECT_EQ(rounded->type(), TensorType::int8);
  EXPECT_EQ(values<int8_t>(*rounded), std::vector<int8_t>{-1});
  EXPECT_EQ(ops::shift_out(*minus3, *back1, 9)->type(), TensorType::int32);
}

// scale_out multiplies, saturates to buffer_bits, shifts with rounding, then clamps to
// output_bits. For example, 100 * 3 = 300 and (300 + 2) >> 2 = 75, while -300 gives floor(-298/4)
// = -75. Likewise, 1000 * 255 = 255000 clamps to 32767 in 16 bits, and then (32767 + 1) >> 1 =
// 16384. A 4-bit output clamps to [0, 15].
TEST(OpsShift, ScaleOut) {
  struct Case {
    const char* name;
    int32_t input;
    int scale;
    int8_t shift;
    int output_bits, buffer_bits;
    int64_t expected;
  };
  const Case cases[] = {
      {"rounded right", 100, 3, -2, 8, 16, 75},
      {"rounded right negative", -100, 3, -2, 8, 16, -75},
      {"left then clamped", 100, 3, 1, 8, 16, 127},
      {"buffer saturates first", 1000, 255, -1, 32, 16, 16384},
      {"unsigned output drops negatives", -5, 1, 0, 4, 32, 0},
      {"unsigned output top", 1000, 1, 0, 4, 32, 15},
      {"int8 output bottom", -1000, 1, 0, 8, 32, -128},
      {"int16 output", 40000, 1, 0, 16, 32, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = ops::scale_out(*i32({1, 1, 1}, {c.input}), *u8({1}, {uint8_t(c.scale)}),
                                    *i8({1}, {c.shift}), c.output_bits, c.buffer_bits);
    // The output type follows output_bits, so each value is read through its matching type.
    switch (out->type()) {
      case TensorType::uint8: EXPECT_EQ(values<uint8_t>(*out)[0], c.expected); break;
      case TensorType::int8: EXPECT_EQ(values<int8_t>(*out)[0], c.expected); break;
      case TensorType::int16: EXPECT_EQ(values<int16_t>(*out)[0], c.expected); break;
      default: EXPECT_EQ(values<int32_t>(*out)[0], c.expected); break;
    }
  }
  // uint16 scales are accepted with a 16-bit output: 2 * 1000 = 2000 in an int16 tensor.
  const auto wide = ops::scale_out(*i32({1, 1, 1}, {2}), *tensor<uint16_t>(TensorType::uint16, {1}, {1000}),
                                   *i8({1}, {0}), 16, 32);
  EXPECT_EQ(wide->type(), TensorType::int16);
  EXPECT_EQ(values<int16_t>(*wide), std::vector<int16_t>{2000});
}

TEST(OpsShift, OperandSizesAndWidthsAreChecked) {
  // The last dimension, 3, is the channel count that every per-channel operand must match, so
  // two-element operands throw.
  const auto in = i32({1, 2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_THROW(ops::lshift(*in, *u8({2}, {1, 1}), 8), std::invalid_argument);
  EXPECT_THROW(ops::shift_out(*in, *i8({2}, {1, 1}), 8), std::invalid_argument);
  EXPECT_THROW(ops::scale_out(*in, *u8({2}, {1, 1}), *i8({3}, {0, 0, 0}), 8, 16), std::invalid_argument);
  EXPECT_THROW(ops::scale_out(*in, *u8({3}, {1, 1, 1}), *i8({2}, {0, 0}), 8, 16), std::invalid_argument);
  const auto amounts = u8({3}, {0, 0, 0});
  // Output widths outside 1 to 32 are refused by both kernels.
  for (int bits : {0, -1, 33}) {
    EXPECT_THROW(ops::lshift(*in, *amounts, bits), std::invalid_argument) << bits;
    EXPECT_THROW(ops::scale_out(*in, *amounts, *i8({3}, {0, 0, 0}), bits, 16), std::invalid_argument);
  }
  // The working width may exceed 32 bits (up to 63).
  for (int bits : {0, -1, 64}) {
    EXPECT_THROW(ops::scale_out(*in, *amounts, *i8({3}, {0, 0, 0}), 8, bits), std::invalid_argument) << bits;
  }
}

// Independent reference: exact 128-bit arithmetic, channel from the index.
wide ref_shift(wide x, int amount, bool rounded) {
  // A left shift is exact multiplication saturated to 64 bits, like lshift_op. A right shift
  // floors and, when rounded, adds half the divisor first: -5 with amount -1 gives floor(-4/2) =
  // -2.
  if (amount >= 0) {
    return sat(x * pow2(amount), 64);
  }
  const wide d = pow2(-amount);
  return floor_div(rounded ? x + d / 2 : x, d);
}

Shape random_shape(Random& rng) {
  // One to four dimensions of 1 to 5 each vary the channel count and the number of rows.
  std::vector<uint32_t> dims(static_cast<size_t>(rng.between(1, 4)));
  for (auto& d : dims) d = static_cast<uint32_t>(rng.between(1, 5));
  return Shape(dims);
}

TEST(OpsShift, MatchesReferenceOnRandomTensors) {
  // With a fixed seed, a failing round repeats on every run.
  Random rng(11);
  for (int round = 0; round < 300; ++round) {
    const Shape shape = random_shape(rng);
    const uint32_t channels = shape.back();
    const auto in = i32(shape, rng.fill<int32_t>(shape.num_elements(), INT32_MIN, INT32_MAX));
    const auto x = values<int32_t>(*in);
    const int bits = static_cast<int>(rng.between(1, 32));
    // The one-direction kernels get unsigned amounts and shift and shift_out get signed ones, all
    // within the accepted magnitude of 31.
    const auto up = rng.fill<uint8_t>(channels, 0, 31);
    const auto sg = rng.fill<int8_t>(channels, -31, 31);
    const auto u_amounts = u8({channels}, up);
    const auto s_amounts = i8({channels}, sg);

    const struct {
      const char* name;
      std::shared_ptr<Dense> out;
      std::function<wide(wide, size_t)> ref;
    } kernels[] = {
        {"lshift", ops::lshift(*in, *u_amounts, bits), [&](wide v, size_t c) { return ref_shift(v, up[c], false); }},
        {"rshift", ops::rshift(*in, *u_amounts, bits), [&](wide v, size_t c) { return ref_shift(v, -up[c], false); }},
        {"rounded_rshift", ops::rounded_rshift(*in, *u_amounts, bits),
         [&](wide v, size_t c) { return ref_shift(v, -up[c], true); }},
        {"shift", ops::shift(*in, *s_amounts, bits), [&](wide v, size_t c) { return ref_shift(v, sg[c], false); }},
        {"shift_out", ops::shift_out(*in, *s_amounts, std::max(bits, 9)),
         [&](wide v, size_t c) { return ref_shift(v, sg[c], true); }},
    };
    for (const auto& k : kernels) {
      // shift_out's width is kept at 9 or more, since at 8 it returns int8 rather than the int32
      // read here.
      const int width = std::string(k.name) == "shift_out" ? std::max(bits, 9) : bits;
      const auto got = values<int32_t>(*k.out);
      for (size_t i = 0; i < x.size(); ++i) {
        // In row-major order the last dimension varies fastest, so element i belongs to channel i
        // % channels. It must equal the reference shift by that channel's amount, saturated to the
        // kernel's width.
        ASSERT_EQ(got[i], sat(k.ref(x[i], i % channels), width)) << k.name << " element " << i;
      }
    }
  }
}

TEST(OpsShift, ScaleOutMatchesReferenceOnRandomTensors) {
  Random rng(12);
  for (int round = 0; round < 300; ++round) {
    const Shape shape = random_shape(rng);
    const uint32_t channels = shape.back();
    const auto in = i32(shape, rng.fill<int32_t>(shape.num_elements(), INT32_MIN, INT32_MAX));
    const auto x = values<int32_t>(*in);
    const int output_bits = static_cast<int>(rng.between(1, 32));
    const int buffer_bits = static_cast<int>(rng.between(1, 48));
    // uint16 scales are tried only with a 16-bit output, the width at which they are accepted.
    const bool wide_scales = output_bits == 16 && rng.between(0, 1);
    std::vector<int64_t> scale(channels);
    std::shared_ptr<Dense> scales;
    if (wide_scales) {
      const auto s = rng.fill<uint16_t>(channels, 0, 65535);
      scale.assign(s.begin(), s.end());
      scales = tensor(TensorType::uint16, {channels}, s);
    } else {
      const auto s = rng.fill<uint8_t>(channels, 0, 255);
      scale.assign(s.begin(), s.end());
      scales = u8({channels}, s);
    }
    const auto amounts = rng.fill<int8_t>(channels, -31, 31);
    const auto out = ops::scale_out(*in, *scales, *i8({channels}, amounts), output_bits, buffer_bits);
    // Output widths of 4 or less are unsigned: they clamp to [0, 2^bits - 1] instead of saturating
    // as signed values.
    const bool is_unsigned = output_bits <= 4;
    for (size_t i = 0; i < x.size(); ++i) {
      const size_t c = i % channels;
      // The reference takes the exact product, saturates it to buffer_bits, then applies a rounded
      // shift by the channel's amount.
      const wide v = ref_shift(sat(wide{x[i]} * scale[c], buffer_bits), amounts[c], true);
      const int64_t expected = is_unsigned ? std::min<wide>(std::max<wide>(v, 0), pow2(output_bits) - 1)
                                           : sat(v, output_bits);
      int64_t got;
      switch (out->type()) {
        case TensorType::uint8: got = values<uint8_t>(*out)[i]; break;
        case TensorType::int8: got = values<int8_t>(*out)[i]; break;
        case TensorType::int16: got = values<int16_t>(*out)[i]; break;
        default: got = values<int32_t>(*out)[i]; break;
      }
      ASSERT_EQ(got, expected) << "element " << i << " output_bits " << output_bits;
    }
  }
}

}  // namespace
}  // namespace lumeq
