/*
 * Checks the ops add overloads and concatenate_last_dim against hand-worked cases, refusals, and
 * scalar references on seeded random tensors. Three add forms are covered. The plain form is a
 * saturating sum whose second operand broadcasts by its rank. The bias form shifts an int8 operand
 * left per channel before adding. The merge form shifts both operands, sums them in a buffer width
 * and shifts the result into an output width. Each reference builds its expectation with sat, pow2
 * and floor_div in the tensors' own layout, where the channel index varies fastest.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/ops/merge.h"
#include "ops_test_util.h"

namespace lumeq {
namespace {

using namespace test;

// Each case gives both operand shapes and data, the saturation width and the expected int32
// values. The name is streamed on failure.
TEST(OpsMerge, PlainAddCases) {
  struct Case {
    const char* name;
    Shape a_shape;
    std::vector<int32_t> a;
    Shape b_shape;
    std::vector<int32_t> b;
    int bits;
    std::vector<int32_t> expected;
  };
  // Saturation clamps to the signed bits-wide range: 100 + 100 = 200 becomes 127 at 8 bits, and
  // INT32_MAX + INT32_MAX stays INT32_MAX at 32 bits. A rank-1 b adds per channel. A {d1, ch} b
  // adds by middle index: element (i0, i1) of the {2, 2, 1} case gets b[i1], giving 11, 22, 13,
  // 24.
  const Case cases[] = {
      {"saturates high", {1, 1, 1}, {100}, {1, 1, 1}, {100}, 8, {127}},
      {"saturates low", {1, 1, 1}, {-100}, {1, 1, 1}, {-100}, 8, {-128}},
      {"per channel", {2, 1, 2}, {1, 2, 3, 4}, {2}, {10, 20}, 32, {11, 22, 13, 24}},
      {"per row", {2, 2, 1}, {1, 2, 3, 4}, {2, 1}, {10, 20}, 32, {11, 22, 13, 24}},
      {"element-wise", {1, 2, 1}, {INT32_MAX, INT32_MIN}, {1, 2, 1}, {INT32_MAX, INT32_MIN}, 32,
       {INT32_MAX, INT32_MIN}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(values<int32_t>(*ops::add(*i32(c.a_shape, c.a), *i32(c.b_shape, c.b), c.bits)), c.expected)
        << c.name;
  }
}

TEST(OpsMerge, AlignedAndMergeForms) {
  // bias addition: int8 input plus a bias shifted left by 2
  const auto biased = ops::add(*i8({1, 1, 2}, {-1, 5}), *i8({2}, {1, -1}), *u8({2}, {2, 2}), 32);
  EXPECT_EQ(values<int32_t>(*biased), (std::vector<int32_t>{3, 1}));

  // 3 shifted left by 1 plus 2 gives 8 in the 16-bit buffer. The shift -1 is a rounded right
  // shift, (8 + 1) / 2 = 4, and an 8-bit output comes back as an int8 tensor.
  const auto merged = ops::add(*i32({1, 1, 1}, {3}), *i32({1, 1, 1}, {2}), *u8({1}, {1}), *u8({1}, {0}),
                               *i8({1}, {-1}), 8, 16);
  EXPECT_EQ(merged->type(), TensorType::int8);
  EXPECT_EQ(values<int8_t>(*merged), std::vector<int8_t>{4});
  // 200 * 2^8 = 51200 saturates to 32767 at 16 bits, so the sum stays 32767. With output_bits 16
  // the result is an int32 tensor, and a uint8 tensor is accepted for the output shift.
  const auto wide = ops::add(*u8({1, 1, 1}, {200}), *i8({1, 1, 1}, {100}), *u8({1}, {8}), *u8({1}, {8}),
                             *u8({1}, {0}), 16, 16);
  EXPECT_EQ(wide->type(), TensorType::int32);
  EXPECT_EQ(values<int32_t>(*wide), std::vector<int32_t>{32767});
}

TEST(OpsMerge, AddRefusesMismatchedOperands) {
  const auto a = i32({2, 3, 4}, std::vector<int32_t>(24));
  // With a as {2, 3, 4}, b may only be {4}, {3, 4} or {2, 3, 4}. So a wrong channel count, a wrong
  // middle size, rank 4, and bits 0 below each raise invalid_argument.
  for (const Shape& b : {Shape{3}, Shape{5}, Shape{2, 4}, Shape{3, 3}, Shape{2, 3, 3}, Shape{2, 3, 4, 2}}) {
    EXPECT_THROW(ops::add(*a, *i32(b, std::vector<int32_t>(b.num_elements())), 8), std::invalid_argument)
        << b.to_string();
  }
  EXPECT_THROW(ops::add(*a, *i32({4}, {0, 0, 0, 0}), 0), std::invalid_argument);
  EXPECT_NO_THROW(ops::add(*a, *i32({3, 4}, std::vector<int32_t>(12)), 8));
}

// Reference: explicit coordinates; b indexed by the rule of its rank.
TEST(OpsMerge, AddMatchesReferenceOnRandomTensors) {
  Random rng(41);
  for (int round = 0; round < 300; ++round) {
    const Shape shape = rng.shape3(4);
    const uint32_t d0 = shape[0], d1 = shape[1], ch = shape[2];
    const auto a = rng.fill<int32_t>(shape.num_elements(), INT32_MIN, INT32_MAX);
    // The rank of b and the width are drawn anew each round, so every broadcast rule meets every
    // width with full-range int32 data.
    const int rank = static_cast<int>(rng.between(1, 3));
    const Shape b_shape = rank == 1 ? Shape{ch} : rank == 2 ? Shape{d1, ch} : shape;
    const auto b = rng.fill<int32_t>(b_shape.num_elements(), INT32_MIN, INT32_MAX);
    const int bits = static_cast<int>(rng.between(1, 32));
    const auto out = values<int32_t>(*ops::add(*i32(shape, a), *i32(b_shape, b), bits));
    for (uint32_t i0 = 0; i0 < d0; ++i0)
      for (uint32_t i1 = 0; i1 < d1; ++i1)
        for (uint32_t c = 0; c < ch; ++c) {
          const size_t at = (size_t{i0} * d1 + i1) * ch + c;
          // b is indexed by channel alone for rank 1, by (i1, c) for rank 2, and by the same flat
          // index as a for rank 3.
          const size_t bi = rank == 1 ? c : rank == 2 ? size_t{i1} * ch + c : at;
          // The reference sums in wide and saturates once to bits.
          ASSERT_EQ(out[at], sat(wide{a[at]} + b[bi], bits));
        }
  }
}

TEST(OpsMerge, BiasAdditionMatchesReferenceOnRandomTensors) {
  Random rng(44);
  for (int round = 0; round < 200; ++round) {
    const Shape shape = rng.shape3(4);
    const uint32_t d1 = shape[1], ch = shape[2];
    const auto a = rng.fill<int16_t>(shape.num_elements(), INT16_MIN, INT16_MAX);
    // The bias is either one value per channel or one per (row, channel).
    const bool per_row = rng.between(0, 1);
    const Shape b_shape = per_row ? Shape{d1, ch} : Shape{ch};
    const auto b = rng.fill<int8_t>(b_shape.num_elements(), -128, 127);
    const auto shifts = rng.fill<uint8_t>(ch, 0, 31);
    const int bits = static_cast<int>(rng.between(1, 32));
    const auto out = values<int32_t>(*ops::add(*tensor(TensorType::int16, shape, a), *i8(b_shape, b),
                                               *u8({ch}, shifts), bits));
    for (size_t i = 0; i < a.size(); ++i) {
      // Flat index i splits into channel i % ch and middle-dimension row (i / ch) % d1.
      const size_t c = i % ch, row = (i / ch) % d1;
      const wide bias = b[per_row ? row * ch + c : c];
      // The bias is shifted left by its channel's amount and saturated to bits before the add, and
      // the sum is saturated again. For example, bias 100 with shift 2 at 8 bits is 400, clamped
      // to 127 before a is added.
      ASSERT_EQ(out[i], sat(wide{a[i]} + sat(bias * pow2(shifts[c]), bits), bits)) << "element " << i;
    }
  }
}

TEST(OpsMerge, MergeMatchesReferenceOnRandomTensors) {
  Random rng(42);
  for (int round = 0; round < 200; ++round) {
    const Shape shape = rng.shape3(3);
    const uint32_t ch = shape[2];
    const auto a = rng.fill<int8_t>(shape.num_elements(), -128, 127);
    const auto b = rng.fill<int32_t>(shape.num_elements(), INT32_MIN, INT32_MAX);
    const auto sa = rng.fill<uint8_t>(ch, 0, 31);
    const auto sb = rng.fill<uint8_t>(ch, 0, 31);
    const auto so = rng.fill<int8_t>(ch, -31, 31);
    const int output_bits = static_cast<int>(rng.between(1, 32));
    // The two widths are drawn independently, so the buffer can be narrower than the output.
    const int buffer_bits = static_cast<int>(rng.between(1, 32));
    const auto out = ops::add(*i8(shape, a), *i32(shape, b), *u8({ch}, sa), *u8({ch}, sb), *i8({ch}, so),
                              output_bits, buffer_bits);
    for (size_t i = 0; i < a.size(); ++i) {
      const size_t c = i % ch;
      // Each operand is shifted left by its own channel's amount and saturated to buffer_bits,
      // then their sum is saturated to buffer_bits again.
      const wide sum = sat(sat(wide{a[i]} * pow2(sa[c]), buffer_bits) + sat(wide{b[i]} * pow2(sb[c]), buffer_bits),
                           buffer_bits);
      // A negative so[c] = -k is a right shift by k rounding halves upward: floor((sum + 2^k / 2)
      // / 2^k). So -3 with k = 1 gives floor(-2 / 2) = -1.
      const wide shifted = so[c] >= 0 ? sum * pow2(so[c]) : floor_div(sum + pow2(-so[c]) / 2, pow2(-so[c]));
      const int64_t expected = sat(shifted, output_bits);
      // The output type follows output_bits, as the fixed cases show, so the value is read as int8
      // or int32 to match.
      const int64_t got = out->type() == TensorType::int8 ? values<int8_t>(*out)[i] : values<int32_t>(*out)[i];
      ASSERT_EQ(got, expected) << "element " << i;
    }
  }
}

TEST(OpsMerge, ConcatenateCases) {
  // Channels interleave per position. Position 0 takes 1 from the first input, then 10, 11, 12
  // from the second, so the last dimension becomes 1 + 3 = 4.
  const auto out = ops::concatenate_last_dim({i8({2, 2, 1}, {1, 2, 3, 4}),
                                              i8({2, 2, 3}, {10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42})});
  EXPECT_EQ(out->dimensions(), (Shape{2, 2, 4}));
  EXPECT_EQ(out->type(), TensorType::int8);
  EXPECT_EQ(values<int8_t>(*out),
            (std::vector<int8_t>{1, 10, 11, 12, 2, 20, 21, 22, 3, 30, 31, 32, 4, 40, 41, 42}));

  const auto shorts = ops::concatenate_last_dim(
      {tensor<int16_t>(TensorType::int16, {1, 2, 1}, {-300, 300}),
       tensor<int16_t>(TensorType::int16, {1, 2, 2}, {1, 2, 3, 4})});
  EXPECT_EQ(shorts->type(), TensorType::int16);
  EXPECT_EQ(values<int16_t>(*shorts), (std::vector<int16_t>{-300, 1, 2, 300, 3, 4}));

  const auto words = ops::concatenate_last_dim({i32({1, 1, 1}, {INT32_MIN}), i32({1, 1, 1}, {7})});
  EXPECT_EQ(values<int32_t>(*words), (std::vector<int32_t>{INT32_MIN, 7}));
  // A uint4 input next to a uint8 one is accepted: the output keeps uint4 and copies 200
  // unchanged. An int8 next to a uint8 is refused below.
  const auto nibbles = ops::concatenate_last_dim(
      {tensor<uint8_t>(TensorType::uint4, {1, 1, 1}, {15}), u8({1, 1, 1}, {200})});
  EXPECT_EQ(nibbles->type(), TensorType::uint4);
  EXPECT_EQ(values<uint8_t>(*nibbles), (std::vector<uint8_t>{15, 200}));
}

TEST(OpsMerge, ConcatenateRefusals) {
  const auto a = i8({2, 2, 1}, {1, 2, 3, 4});
  using Inputs = std::vector<std::shared_ptr<const Dense>>;
  // Each list must raise invalid_argument: it is empty, holds a null, has an element type not
  // handled (float32, uint16, int4), has differing first two dimensions, or has a rank other than
  // 3.
  const struct {
    const char* name;
    Inputs inputs;
  } invalid[] = {
      {"empty list", {}},
      {"null input", {a, nullptr}},
      {"float32", {tensor<float>(TensorType::float32, {1, 1, 1}, {1.f})}},
      {"uint16", {tensor<uint16_t>(TensorType::uint16, {1, 1, 1}, {1})}},
      {"int4", {tensor<int8_t>(TensorType::int4, {1, 1, 1}, {1})}},
      {"other positions", {a, i8({2, 1, 1}, {1, 2})}},
      {"rank 2", {a, i8({2, 2}, {1, 2, 3, 4})}},
  };
  for (const auto& c : invalid) {
    EXPECT_THROW(ops::concatenate_last_dim(c.inputs), std::invalid_argument) << c.name;
  }
  // Mixing int8 with uint8, and passing a bit tensor, fail with exactly these messages.
  expect_message([&] { ops::concatenate_last_dim({a, u8({2, 2, 1}, {1, 2, 3, 4})}); }, "Wrong requested type a for a tensor of type uint8.");
  expect_message([&] { ops::concatenate_last_dim({tensor<int8_t>(TensorType::bit, {1, 1, 1}, {1})}); }, "Wrong requested type h for a tensor of type bit.");
}

TEST(OpsMerge, ConcatenateMatchesReferenceOnRandomTensors) {
  Random rng(43);
  for (int round = 0; round < 100; ++round) {
    const uint32_t d0 = static_cast<uint32_t>(rng.between(1, 4)), d1 = static_cast<uint32_t>(rng.between(1, 4));
    std::vector<std::shared_ptr<const Dense>> inputs;
    std::vector<std::vector<int32_t>> data;
    uint32_t total = 0;
    // One to four inputs share d0 and d1 but each has 1 to 4 channels of its own; total sums those
    // channels.
    for (int i = 0, n = static_cast<int>(rng.between(1, 4)); i < n; ++i) {
      const uint32_t ch = static_cast<uint32_t>(rng.between(1, 4));
      data.push_back(rng.fill<int32_t>(size_t{d0} * d1 * ch, INT32_MIN, INT32_MAX));
      inputs.push_back(i32({d0, d1, ch}, data.back()));
      total += ch;
    }
    const auto out = ops::concatenate_last_dim(inputs);
    ASSERT_EQ(out->dimensions(), (Shape{d0, d1, total}));
    const auto got = values<int32_t>(*out);
    // At position p, input i's channels land at p * total plus the channel count of the inputs
    // before it.
    for (size_t p = 0; p < size_t{d0} * d1; ++p) {
      uint32_t offset = 0;
      for (size_t i = 0; i < inputs.size(); ++i) {
        const uint32_t ch = inputs[i]->dimensions()[2];
        for (uint32_t c = 0; c < ch; ++c) {
          ASSERT_EQ(got[p * total + offset + c], data[i][p * ch + c]);
        }
        offset += ch;
      }
    }
  }
}

}  // namespace
}  // namespace lumeq
