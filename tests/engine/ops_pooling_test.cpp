/*
 * Tests max_pooling and global_average_pooling on int32 tensors laid out as (x, y, channel), with
 * the channel varying fastest. global_average_pooling is checked to return per-channel sums in a
 * {1, 1, ch} tensor, saturated to the bit width after every addition. max_pooling receives its
 * geometry through the Geometry struct and the pool helper. It is checked for skipping padding
 * cells and for giving windows with no image cell the lowest bits-wide value. It is also checked
 * for saturating inputs before comparing and for handing back its input on an identity geometry.
 * Finally it is matched against a padded-grid scan over random geometries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "engine/ops/pooling.h"
#include "ops_test_util.h"

namespace lumeq {
namespace {

using namespace test;

TEST(OpsPooling, GlobalSumSaturatesAfterEveryAddition) {
  // At 8 bits, 100 + 100 saturates to 127, then 127 - 100 leaves 27, where an unsaturated sum
  // would give 100.
  EXPECT_EQ(values<int32_t>(*ops::global_average_pooling(i32({3, 1, 1}, {100, 100, -100}), 8)),
            std::vector<int32_t>{27});
  const auto sum = ops::global_average_pooling(i32({2, 2, 1}, {1, 1, 1, 1}), 32);
  EXPECT_EQ(sum->dimensions(), (Shape{1, 1, 1}));
  EXPECT_EQ(values<int32_t>(*sum), std::vector<int32_t>{4});
  // Channels are summed separately: 1 + 3 = 4 and 2 + 4 = 6.
  EXPECT_EQ(values<int32_t>(*ops::global_average_pooling(i32({2, 1, 2}, {1, 2, 3, 4}), 32)),
            (std::vector<int32_t>{4, 6}));
  EXPECT_THROW(ops::global_average_pooling(i32({2, 1}, {1, 2}), 8), std::invalid_argument);
  EXPECT_THROW(ops::global_average_pooling(nullptr, 8), std::invalid_argument);
}

// Holds the window pw by ph, the global flag, the output size ow by oh, the strides, the padding
// before (top, left) and after (bottom, right), and the width, in the order pool forwards them.
struct Geometry {
  int8_t pw, ph;
  bool global;
  uint32_t ow, oh;
  int8_t sx, sy;
  int top, bottom, left, right;
  int bits;
};

std::shared_ptr<const Dense> pool(std::shared_ptr<const Dense> in, const Geometry& g) {
  return ops::max_pooling(std::move(in), g.pw, g.ph, g.global, g.ow, g.oh, g.sx, g.sy, g.top, g.bottom,
                          g.left, g.right, g.bits);
}

TEST(OpsPooling, MaxPoolingCases) {
  std::vector<int32_t> grid(16);
  for (int i = 0; i < 16; ++i) grid[i] = (i * 7) % 16;  // (x, y) = (i / 4, i % 4)
  std::vector<int32_t> negative(16);
  for (int i = 0; i < 16; ++i) negative[i] = -100 - i;
  struct Case {
    const char* name;
    std::shared_ptr<Dense> in;
    Geometry g;
    std::vector<int32_t> expected;
  };
  // Outputs run in (ox * oh + oy) order. In the first case, window (0, 0) reads indices 0, 1, 4,
  // 5, holding 0, 7, 12, 3, so its max is 12. With padding 1 on every side, the first window
  // covers x and y -1..1; padding cells are skipped, so -100 wins rather than 0. Left padding 2
  // puts the first window wholly in padding, giving -128. With stride 3, windows start at x 0 and
  // 3, so the 9 at x 2 is never read.
  const Case cases[] = {
      {"2x2 stride 2", i32({4, 4, 1}, grid), {2, 2, false, 2, 2, 2, 2, 0, 0, 0, 0, 32}, {12, 14, 15, 13}},
      {"padding is ignored, not zero", i32({4, 4, 1}, negative), {3, 3, false, 2, 2, 2, 2, 1, 1, 1, 1, 32},
       {-100, -101, -104, -105}},
      {"window of padding only", i32({2, 2, 1}, {1, 2, 3, 4}), {2, 2, false, 2, 1, 2, 2, 0, 0, 2, 0, 8}, {-128, 4}},
      {"values saturate first", i32({2, 1, 1}, {1000, 5}), {2, 1, false, 1, 1, 2, 1, 0, 0, 0, 0, 8}, {127}},
      {"global pooling", i32({2, 2, 2}, {1, -8, 7, -6, 3, -5, 2, -7}), {-1, -1, true, 1, 1, 1, 1, 0, 0, 0, 0, 32},
       {7, -5}},
      {"1x1 window asked for global pooling", i32({2, 2, 1}, {1, 9, 3, 4}), {1, 1, true, 1, 1, 1, 1, 0, 0, 0, 0, 32},
       {9}},
      {"1x1 window with stride 2", i32({4, 1, 1}, {1, 2, 3, 4}), {1, 1, false, 2, 1, 2, 1, 0, 0, 0, 0, 32}, {1, 3}},
      {"stride above window skips the gap", i32({5, 1, 1}, {1, 2, 9, 3, 4}), {2, 1, false, 2, 1, 3, 1, 0, 0, 0, 0, 32},
       {2, 4}},
      // The padded grid ends one column (row) before the image: the last
      // window holds only column (row) 2, and the 9 is never read.
      {"negative padding after the image, x", i32({4, 1, 1}, {1, 2, 3, 9}),
       {3, 1, false, 2, 1, 3, 1, 0, 0, 1, -1, 32}, {2, 3}},
      {"negative padding after the image, y", i32({1, 4, 1}, {1, 2, 3, 9}),
       {1, 3, false, 1, 2, 1, 3, 1, -1, 0, 0, 32}, {2, 3}},
      {"a padding after beyond the image leaves only the fill", i32({2, 1, 1}, {5, 6}),
       {1, 1, false, 2, 1, 1, 1, 0, 0, 0, -3, 8}, {-128, -128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = pool(c.in, c.g);
    // Every non-identity geometry yields a new tensor of shape {ow, oh, ch}.
    EXPECT_NE(out.get(), c.in.get());
    EXPECT_EQ(out->dimensions(), (Shape{c.g.ow, c.g.oh, c.in->dimensions()[2]}));
    EXPECT_EQ(values<int32_t>(*out), c.expected);
  }
}

TEST(OpsPooling, IdentityGeometryReturnsTheInputItself) {
  const std::shared_ptr<const Dense> in = tensor<int16_t>(TensorType::int16, {2, 3, 1}, {1, 2, 3, 4, 5, 6});
  // A 1x1 window with stride 1, no padding and an output size equal to the input returns the input
  // pointer itself. This holds even for int16, which the non-identity path refuses below.
  EXPECT_EQ(pool(in, {1, 1, false, 2, 3, 1, 1, 0, 0, 0, 0, 8}).get(), in.get());
}

TEST(OpsPooling, MaxPoolingRefusals) {
  const auto in = i32({4, 4, 1}, std::vector<int32_t>(16));
  // Each geometry breaks one rule: strides and windows must be positive, padding before the image
  // must be non-negative, and width 0 is refused. Negative padding after the image is accepted in
  // the cases above.
  const Geometry refused[] = {
      {2, 2, false, 2, 2, 0, 2, 0, 0, 0, 0, 8},    // zero stride
      {2, 2, false, 2, 2, 2, -1, 0, 0, 0, 0, 8},   // negative stride
      {0, 2, false, 2, 2, 2, 2, 0, 0, 0, 0, 8},    // empty window
      {-1, 2, false, 2, 2, 2, 2, 0, 0, 0, 0, 8},   // window read back as negative
      {2, 2, false, 2, 2, 2, 2, -1, 0, 0, 0, 8},   // negative pad before, y
      {2, 2, false, 2, 2, 2, 2, 0, 0, -1, 0, 8},   // negative pad before, x
      {2, 2, false, 2, 2, 2, 2, 0, 0, 0, 0, 0},    // width
  };
  for (const Geometry& g : refused) {
    EXPECT_THROW(pool(in, g), std::invalid_argument);
  }
  EXPECT_THROW(pool(nullptr, {2, 2, false, 2, 2, 2, 2, 0, 0, 0, 0, 8}), std::invalid_argument);
  expect_message([&] { pool(tensor<int16_t>(TensorType::int16, {2, 2, 1}, {1, 2, 3, 4}), {2, 2, false, 1, 1, 2, 2, 0, 0, 0, 0, 8}); },
                 "Wrong requested type i for a tensor of type int16.");
}

// Reference: for every output, scan its window on the padded grid, which a
// negative padding after the image ends before the image does.
TEST(OpsPooling, MaxPoolingMatchesReferenceOnRandomGeometries) {
  Random rng(71);
  for (int round = 0; round < 500; ++round) {
    const Shape shape = rng.shape3(6);
    const int64_t w = shape[0], h = shape[1], ch = shape[2];
    const auto x = rng.fill<int32_t>(shape.num_elements(), INT32_MIN, INT32_MAX);
    Geometry g{};
    // Global pooling comes up about one round in six. Padding after the image spans -2..2, so the
    // padded grid can end before the image does.
    g.global = rng.between(0, 5) == 0;
    g.pw = static_cast<int8_t>(rng.between(1, 4));
    g.ph = static_cast<int8_t>(rng.between(1, 4));
    g.sx = static_cast<int8_t>(rng.between(1, 4));
    g.sy = static_cast<int8_t>(rng.between(1, 4));
    g.top = int(rng.between(0, 2)), g.bottom = int(rng.between(-2, 2));
    g.left = int(rng.between(0, 2)), g.right = int(rng.between(-2, 2));
    // ow and oh reach the padded length divided by the stride plus one, so some windows can lie
    // past the padded grid and keep the fill value.
    g.ow = uint32_t(rng.between(1, std::max<int64_t>(1, (g.left + w + g.right) / g.sx + 1)));
    g.oh = uint32_t(rng.between(1, std::max<int64_t>(1, (g.top + h + g.bottom) / g.sy + 1)));
    g.bits = int(rng.between(1, 32));
    // A global window spans the whole image, whatever pw and ph hold.
    const int64_t kw = g.global ? w : g.pw, kh = g.global ? h : g.ph;
    const auto in = i32(shape, x);
    const auto out = pool(in, g);
    if (out.get() == in.get()) continue;  // identity geometry
    const auto got = values<int32_t>(*out);
    for (int64_t ox = 0; ox < g.ow; ++ox)
      for (int64_t oy = 0; oy < g.oh; ++oy)
        for (int64_t c = 0; c < ch; ++c) {
          // The fill starts at -2^(bits-1) and remains when a window reaches no image cell.
          int64_t best = -(int64_t{1} << (g.bits - 1));
          for (int64_t px = ox * g.sx; px < ox * g.sx + kw; ++px)
            for (int64_t py = oy * g.sy; py < oy * g.sy + kh; ++py) {
              // The padded grid ends at left + w + right.
              if (px >= g.left + w + g.right || py >= g.top + h + g.bottom) continue;
              const int64_t ix = px - g.left, iy = py - g.top;
              if (ix < 0 || iy < 0 || ix >= w || iy >= h) continue;
              // Inputs are saturated to bits before comparing, as in the case where 1000 becomes
              // 127 at 8 bits.
              best = std::max(best, sat(x[(ix * h + iy) * ch + c], g.bits));
            }
          ASSERT_EQ(got[(ox * g.oh + oy) * ch + c], best) << "round " << round;
        }
  }
}

TEST(OpsPooling, GlobalSumMatchesReferenceOnRandomTensors) {
  Random rng(72);
  for (int round = 0; round < 200; ++round) {
    const Shape shape = rng.shape3(5);
    const uint32_t ch = shape[2];
    const auto x = rng.fill<int32_t>(shape.num_elements(), INT32_MIN, INT32_MAX);
    const int bits = static_cast<int>(rng.between(1, 32));
    const auto got = values<int32_t>(*ops::global_average_pooling(i32(shape, x), bits));
    for (uint32_t c = 0; c < ch; ++c) {
      int64_t acc = 0;
      // Positions are added in storage order with saturation after each step. The order matters
      // because saturating sums are not associative, as the 27 case shows.
      for (size_t p = 0; p < x.size() / ch; ++p) acc = sat(wide{acc} + x[p * ch + c], bits);
      ASSERT_EQ(got[c], acc);
    }
  }
}

}  // namespace
}  // namespace lumeq
