/*
 * Tests ops::matmul, which multiplies a (batch, rows, K) int32 tensor by b of shape (K, M),
 * (batch, K, M), or transposed (batch, M, K). It sums in 64 bits with wraparound and saturates
 * each result to a bit width. ops::byte_inputs::matmul also accepts int8 and uint8 rows for a.
 * Both entries can take MatmulColumns kept across calls and an EpiloguePlan that adds bias, clips
 * and writes int8 output. ops::wisp_post_processing averages the saturated absolute differences of
 * two int16 signals over their second dimension, and then returns the means or compares them with
 * per-channel thresholds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>

#include "engine/ops/byte_inputs.h"
#include "engine/ops/matmul.h"
#include "ops_test_util.h"

namespace lumeq {
namespace {

using namespace test;

// The exact message ops::matmul throws for any refused operand type, with or without packed
// columns.
const char* const kTypeGate = "The matmul op requires 'a' to be int32 and 'b' to be int32, int8 or int4.";

// The public product takes an int32 `a` only; the engine's entry point also
// takes byte rows, and nothing else.
TEST(OpsMatmul, TypeGate) {
  // int8 and uint8 a are refused by ops::matmul but taken by the byte entry, giving 1*1 = 1. int16
  // a, uint8 b and float32 b are refused by both entries, the byte entry throwing a runtime_error.
  const auto a = i32({1, 1, 1}, {1});
  const auto b = i8({1, 1}, {1});
  const struct {
    std::shared_ptr<Dense> a, b;
    bool engine_takes;
  } cases[] = {{i8({1, 1, 1}, {1}), b, true},
               {u8({1, 1, 1}, {1}), b, true},
               {tensor<int16_t>(TensorType::int16, {1, 1, 1}, {1}), b, false},
               {a, u8({1, 1}, {1}), false},
               {a, tensor<float>(TensorType::float32, {1, 1}, {1.f}), false}};
  ops::MatmulColumns columns;
  for (const auto& c : cases) {
    expect_message([&] { ops::matmul(*c.a, *c.b, 8, false); }, kTypeGate);
    expect_message([&] { ops::matmul(*c.a, *c.b, 8, false, &columns); }, kTypeGate);
    if (c.engine_takes) {
      EXPECT_EQ(values<int32_t>(*ops::byte_inputs::matmul(*c.a, *c.b, 8, false, nullptr)), std::vector<int32_t>{1});
    } else {
      EXPECT_THROW(ops::byte_inputs::matmul(*c.a, *c.b, 8, false, nullptr), std::runtime_error);
    }
  }
}

TEST(OpsMatmul, Cases) {
  struct Case {
    const char* name;
    std::shared_ptr<Dense> a, b;
    int bits;
    bool transpose;
    std::vector<int32_t> expected;
  };
  // Logical a rows are [1, 2, 3] and [-4, 5, -6], so the first row gives 1+6+15 = 22 and 2+8+18 =
  // 28, and the second gives -19 and -24. A uint8 row of 200 times [-1, 3] gives -200 and 600.
  const auto a = i32({1, 2, 3}, {1, 2, 3, -4, 5, -6});
  // logical B (K=3, M=2) = [[1, 2], [3, 4], [5, 6]]
  const Case cases[] = {
      {"2-D b", a, i8({3, 2}, {1, 2, 3, 4, 5, 6}), 32, false, {22, 28, -19, -24}},
      {"3-D b", a, i32({1, 3, 2}, {1, 2, 3, 4, 5, 6}), 32, false, {22, 28, -19, -24}},
      {"transposed b", a, i8({1, 2, 3}, {1, 3, 5, 2, 4, 6}), 32, true, {22, 28, -19, -24}},
      {"ColMajor b", a, tensor<int8_t>(TensorType::int8, {3, 2}, {1, 3, 5, 2, 4, 6}, Dense::Layout::ColMajor), 32,
       false, {22, 28, -19, -24}},
      {"int4 b reads signed bytes", i32({1, 1, 1}, {3}), tensor<int8_t>(TensorType::int4, {1, 1}, {-8}), 32, false,
       {-24}},
      // byte rows of a, read without a widened copy
      {"int8 a", i8({1, 2, 3}, {1, 2, 3, -4, 5, -6}), i8({3, 2}, {1, 2, 3, 4, 5, 6}), 32, false, {22, 28, -19, -24}},
      {"ColMajor int8 a", tensor<int8_t>(TensorType::int8, {1, 2, 3}, {1, -4, 2, 5, 3, -6}, Dense::Layout::ColMajor),
       i32({1, 3, 2}, {1, 2, 3, 4, 5, 6}), 32, false, {22, 28, -19, -24}},
      {"uint8 a reads unsigned bytes", u8({1, 2, 1}, {200, 1}), i8({1, 2}, {-1, 3}), 32, false, {-200, 600, -1, 3}},
      {"saturates high", i32({1, 1, 1}, {1000}), i8({1, 1}, {1}), 8, false, {127}},
      {"saturates low", i32({1, 1, 1}, {-1000}), i8({1, 1}, {1}), 8, false, {-128}},
      // 3 * 2^62 wraps at 64 bits to -2^62 before the saturation
      {"sum wraps at 64 bits", i32({1, 1, 3}, {INT32_MIN, INT32_MIN, INT32_MIN}),
       i32({3, 1}, {INT32_MIN, INT32_MIN, INT32_MIN}), 32, false, {INT32_MIN}},
      {"two batches", i32({2, 1, 1}, {2, 3}), i32({2, 1, 2}, {1, 2, 10, 20}), 32, false, {2, 4, 30, 60}},
  };
  for (const Case& c : cases) {
    // Byte rows of `a` go through the engine's entry point only.
    const bool bytes = c.a->type() != TensorType::int32;
    // Selects the entry by a's type, so every case also runs through the form with columns, plan
    // and output type.
    const auto product = [&](ops::MatmulColumns* columns, const ops::EpiloguePlan* plan, TensorType type) {
      return bytes ? ops::byte_inputs::matmul(*c.a, *c.b, c.bits, c.transpose, columns, plan, type)
                   : ops::matmul(*c.a, *c.b, c.bits, c.transpose, columns, plan, type);
    };
    // The plain four-argument form is checked only for int32 a.
    if (!bytes) EXPECT_EQ(values<int32_t>(*ops::matmul(*c.a, *c.b, c.bits, c.transpose)), c.expected) << c.name;
    EXPECT_EQ(values<int32_t>(*product(nullptr, nullptr, TensorType::int32)), c.expected) << c.name;
    ops::MatmulColumns columns;
    // The same columns object is passed again with the plan in the loop below.
    EXPECT_EQ(values<int32_t>(*product(&columns, nullptr, TensorType::int32)), c.expected) << c.name;
    // Every row post-processed as it is made, into bytes: bias 10 and -30,
    // then ReLU with tops 25 and 100.
    const int32_t bias[] = {10, -30}, clip[] = {25, 100};
    const Shape bs = c.b->dimensions();
    ops::Epilogue e;
    // Epilogue channels equal M, the output's last dimension: b's second dimension when transposed
    // or 2-D, otherwise its third.
    e.channels = c.transpose || bs.size() == 2 ? bs[1] : bs[2];
    e.bias = bias;
    e.clip = clip;
    const ops::EpiloguePlan plan(e);
    std::vector<int8_t> processed;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      // Expected bytes add the channel's bias, clamp to int32, then clamp to 0..clip. For example,
      // 22 + 10 = 32 becomes 25, and 28 - 30 = -2 becomes 0.
      const int64_t v = std::clamp<int64_t>(int64_t{c.expected[i]} + bias[i % e.channels], INT32_MIN, INT32_MAX);
      processed.push_back(static_cast<int8_t>(std::clamp<int64_t>(v, 0, clip[i % e.channels])));
    }
    for (ops::MatmulColumns* packed : {static_cast<ops::MatmulColumns*>(nullptr), &columns}) {
      const auto out = product(packed, &plan, TensorType::int8);
      EXPECT_EQ(values<int8_t>(*out), processed) << c.name;
    }
  }
}

// Byte weights read by packed columns: sums in 32-bit runs and in 64 bits,
// saturation, and weights rewritten in place between two calls.
TEST(OpsMatmul, PackedColumnsFollowTheWeights) {
  constexpr uint32_t kK = 300, kM = 7;
  std::mt19937 gen(12);
  // Row values bounded by 15, 2^20 and INT32_MAX give sums ranging from small to far beyond 32
  // bits.
  for (const int32_t top : {15, 1 << 20, INT32_MAX}) {
    std::uniform_int_distribution<int32_t> value(-top, top);
    std::uniform_int_distribution<int> weight(-128, 127);
    std::vector<int32_t> row(2 * kK);
    for (auto& v : row) v = value(gen);
    std::vector<int8_t> w(kK * kM);
    for (auto& v : w) v = static_cast<int8_t>(weight(gen));
    const auto a = i32({1, 2, kK}, row);
    const auto b = i8({kK, kM}, w);
    ops::MatmulColumns columns;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<int32_t> expected;
      for (uint32_t r = 0; r < 2; ++r) {
        for (uint32_t m = 0; m < kM; ++m) {
          int64_t sum = 0;  // |sum| < 300 * 2^31 * 128: no overflow
          for (uint32_t k = 0; k < kK; ++k) sum += int64_t{row[r * kK + k]} * b->data<int8_t>()[k * kM + m];
          // Clamping to -2^23..2^23-1 matches saturation at 24 bits.
          expected.push_back(static_cast<int32_t>(std::clamp<int64_t>(sum, -(1 << 23), (1 << 23) - 1)));
        }
      }
      EXPECT_EQ(values<int32_t>(*ops::matmul(*a, *b, 24, false, &columns)), expected) << top << " pass " << pass;
      // The next pass rebuilds expected from b's current data, so the kept columns must reflect
      // this change.
      b->data<int8_t>()[5 * kM + 3] ^= 0x55;  // rewritten in place: seen by the next call
    }
  }
}

TEST(OpsMatmul, RefusesMismatchedOperands) {
  const auto a = i32({2, 1, 3}, std::vector<int32_t>(6));
  const struct {
    const char* name;
    std::shared_ptr<Dense> a, b;
    bool transpose;
  } refused[] = {
      {"K mismatch", a, i8({2, 2, 2}, std::vector<int8_t>(8)), false},
      {"2-D b with two batches", a, i8({3, 2}, std::vector<int8_t>(6)), false},
      {"batch mismatch", a, i8({1, 3, 2}, std::vector<int8_t>(6)), false},
      {"transposed 2-D b", i32({1, 1, 3}, {1, 2, 3}), i8({2, 3}, std::vector<int8_t>(6)), true},
      {"transposed K mismatch", a, i8({2, 3, 2}, std::vector<int8_t>(12)), true},
      {"a of rank 2", i32({1, 3}, {1, 2, 3}), i8({3, 2}, std::vector<int8_t>(6)), false},
      {"b of rank 1", i32({1, 1, 3}, {1, 2, 3}), i8({3}, std::vector<int8_t>(3)), false},
  };
  // Refused: K 3 against b's 2, a 2-D b with two batches, a batch count mismatch, a transposed 2-D
  // b, a transposed b whose K is 2, an a of rank 2, and a b of rank 1.
  for (const auto& c : refused) {
    EXPECT_THROW(ops::matmul(*c.a, *c.b, 8, c.transpose), std::invalid_argument) << c.name;
  }
  // A bit width of 33 is refused.
  EXPECT_THROW(ops::matmul(*i32({1, 1, 1}, {1}), *i8({1, 1}, {1}), 33, false), std::invalid_argument);
}

// Values of a logical (d0, d1, d2) tensor laid out in `layout`.
template <typename T>
std::vector<T> lay_out(const Shape& s, Dense::Layout layout, const std::function<T(uint32_t, uint32_t, uint32_t)>& at) {
  // Column-major offsets make the first index fastest. For a 2-D shape the third index stays 0 and
  // drops out of both offsets.
  std::vector<T> v(s.num_elements());
  const uint32_t d0 = s[0], d1 = s[1], d2 = s.size() == 3 ? s[2] : 1;
  for (uint32_t i = 0; i < d0; ++i)
    for (uint32_t j = 0; j < d1; ++j)
      for (uint32_t k = 0; k < d2; ++k) {
        const size_t row = s.size() == 3 ? (size_t{i} * d1 + j) * d2 + k : size_t{i} * d1 + j;
        const size_t col = s.size() == 3 ? i + size_t{d0} * (j + size_t{d1} * k) : i + size_t{d0} * j;
        v[layout == Dense::Layout::RowMajor ? row : col] = at(i, j, k);
      }
  return v;
}

TEST(OpsMatmul, MatchesReferenceOnRandomOperands) {
  Random rng(81);
  for (int round = 0; round < 300; ++round) {
    const bool transpose = rng.between(0, 2) == 0;
    // A 2-D b is tried only untransposed, and then with a single batch.
    const bool two_d = !transpose && rng.between(0, 1);
    const uint32_t x = two_d ? 1 : uint32_t(rng.between(1, 3));
    const uint32_t y = uint32_t(rng.between(1, 4)), k = uint32_t(rng.between(1, 6)), m = uint32_t(rng.between(1, 5));
    const int bits = int(rng.between(1, 32));
    const Dense::Layout layout = rng.between(0, 3) == 0 ? Dense::Layout::ColMajor : Dense::Layout::RowMajor;
    const TensorType bt = std::vector<TensorType>{TensorType::int32, TensorType::int8, TensorType::int4}[rng.between(0, 2)];
    // Values of b are drawn within the range of its chosen type, so narrowing them to int8 keeps
    // them exact.
    const int64_t lo = bt == TensorType::int32 ? INT32_MIN : bt == TensorType::int8 ? -128 : -8;
    const int64_t hi = bt == TensorType::int32 ? INT32_MAX : bt == TensorType::int8 ? 127 : 7;
    const auto av = rng.fill<int32_t>(size_t{x} * y * k, INT32_MIN, INT32_MAX);
    const auto bv = rng.fill<int32_t>(size_t{x} * k * m, lo, hi);  // logical b(x, k, m)
    // The logical b(i, k, m) is read row-major from bv.
    auto b_at = [&](uint32_t i, uint32_t kk, uint32_t mm) { return bv[(size_t{i} * k + kk) * m + mm]; };
    const Shape bs = transpose ? Shape{x, m, k} : two_d ? Shape{k, m} : Shape{x, k, m};
    std::function<int32_t(uint32_t, uint32_t, uint32_t)> stored = [&](uint32_t i, uint32_t j, uint32_t l) {
      // Maps stored indexes to logical ones: (i, m, k) when transposed, (k, m) for 2-D.
      return transpose ? b_at(i, l, j) : two_d ? b_at(0, i, j) : b_at(i, j, l);
    };
    std::shared_ptr<Dense> b;
    if (bt == TensorType::int32) {
      b = tensor(bt, bs, lay_out<int32_t>(bs, layout, stored), layout);
    } else {
      b = tensor(bt, bs, lay_out<int8_t>(bs, layout, [&](uint32_t i, uint32_t j, uint32_t l) { return int8_t(stored(i, j, l)); }), layout);
    }
    const auto got = values<int32_t>(*ops::matmul(*i32({x, y, k}, av), *b, bits, transpose));
    for (uint32_t i = 0; i < x; ++i)
      for (uint32_t j = 0; j < y; ++j)
        for (uint32_t mm = 0; mm < m; ++mm) {
          wide sum = 0;
          for (uint32_t kk = 0; kk < k; ++kk) sum += wide{av[(size_t{i} * y + j) * k + kk]} * b_at(i, kk, mm);
          // The reference wraps the exact sum to 64 bits and then saturates to the bit width.
          ASSERT_EQ(got[(size_t{i} * y + j) * m + mm], sat(wrap_to(sum, 64), bits)) << "round " << round;
        }
  }
}

std::shared_ptr<Dense> i16(Shape s, const std::vector<int16_t>& v) { return tensor(TensorType::int16, s, v); }
std::shared_ptr<Dense> u16(Shape s, const std::vector<uint16_t>& v) { return tensor(TensorType::uint16, s, v); }

TEST(OpsWispPostProcessing, Cases) {
  // Channel 1 differences are 0. Channel 0's absolute differences sum to 12 over 3 steps, giving a
  // mean of 4.
  const auto a = i16({1, 3, 2}, {0, 5, 0, 5, 0, 5});
  const auto b = i16({1, 3, 2}, {3, 5, -5, 5, 4, 5});  // channel 0 differences 3, -5, 4
  const auto means = ops::wisp_post_processing(*a, *b, *u16({2}, {3, 0}), 16, true);
  EXPECT_EQ(means->type(), TensorType::int32);
  EXPECT_EQ(means->dimensions(), (Shape{1, 1, 2}));
  EXPECT_EQ(values<int32_t>(*means), (std::vector<int32_t>{4, 0}));
  // Without the mean, each channel gives bit 1 only when its threshold is below the mean: 3 < 4
  // gives 1, 4 < 4 gives 0, and 0 < 0 gives 0.
  const auto flags = ops::wisp_post_processing(*a, *b, *u16({2}, {3, 0}), 16, false);
  EXPECT_EQ(flags->type(), TensorType::bit);
  EXPECT_EQ(values<int8_t>(*flags), (std::vector<int8_t>{1, 0}));
  EXPECT_EQ(values<int8_t>(*ops::wisp_post_processing(*a, *b, *u16({2}, {4, 0}), 16, false)),
            (std::vector<int8_t>{0, 0}));
  // At 8 bits the difference 300 saturates to 127 before the mean over one step.
  EXPECT_EQ(values<int32_t>(*ops::wisp_post_processing(*i16({1, 1, 1}, {0}), *i16({1, 1, 1}, {300}),
                                                        *u16({1}, {0}), 8, true)),
            std::vector<int32_t>{127});

  // Refused: a shaped differently from b, one threshold for two channels, and an int32 b, which
  // fails in the typed read.
  EXPECT_THROW(ops::wisp_post_processing(*i16({1, 2, 3}, std::vector<int16_t>(6)), *b, *u16({2}, {0, 0}), 16, true),
               std::invalid_argument);
  EXPECT_THROW(ops::wisp_post_processing(*a, *b, *u16({1}, {0}), 16, true), std::invalid_argument);
  expect_message([&] { ops::wisp_post_processing(*a, *i32({1, 3, 2}, std::vector<int32_t>(6)), *u16({2}, {0, 0}), 16, true); }, "Wrong requested type s for a tensor of type int32.");
}

TEST(OpsWispPostProcessing, MatchesReferenceOnRandomSignals) {
  Random rng(82);
  for (int round = 0; round < 200; ++round) {
    const Shape shape = rng.shape3(5);
    const uint32_t bn = shape[0], t = shape[1], ch = shape[2];
    const auto av = rng.fill<int16_t>(shape.num_elements(), INT16_MIN, INT16_MAX);
    const auto bv = rng.fill<int16_t>(shape.num_elements(), INT16_MIN, INT16_MAX);
    const auto thr = rng.fill<uint16_t>(ch, 0, 65535);
    const int bits = int(rng.between(1, 44));
    const bool mean = rng.between(0, 1);
    const auto out = ops::wisp_post_processing(*i16(shape, av), *i16(shape, bv), *u16({ch}, thr), bits, mean);
    for (uint32_t i = 0; i < bn; ++i)
      for (uint32_t c = 0; c < ch; ++c) {
        int64_t acc = 0;
        for (uint32_t s = 0; s < t; ++s) {
          const size_t at = (size_t{i} * t + s) * ch + c;
          // The difference and the running sum are each saturated to bits, and the mean uses
          // integer division by the step count.
          const int64_t d = sat(wide{bv[at]} - av[at], bits);
          acc = sat(wide{acc} + (d < 0 ? -d : d), bits);
        }
        const int64_t m = acc / t;
        if (mean) {
          ASSERT_EQ(values<int32_t>(*out)[i * ch + c], m);
        } else {
          // The bit output is 1 only when the threshold is below the mean.
          ASSERT_EQ(values<int8_t>(*out)[i * ch + c], thr[c] < m ? 1 : 0);
        }
      }
  }
}

}  // namespace
}  // namespace lumeq
