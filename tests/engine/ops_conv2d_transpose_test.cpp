/*
 * Tests the full and depthwise transposed 2-D convolution ops on int32 input of shape W×H×C and
 * int8 weights of shape Kx×Ky×C×F. Two hand-worked cases pin down block overlap and cropping. A
 * seeded random test compares both ops with a scatter-style reference, and a last test checks that
 * bad arguments throw std::invalid_argument. Tensors put their first dimension slowest, so element
 * (x, y, c) sits at (x*H + y)*C + c.
 */
#include "engine/ops/conv2d_transpose.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ops_test_util.h"

namespace lumeq {
namespace {

using test::tensor;
using test::values;

// out[ox][oy][f] = sum over x, y, c, kx, ky with s*x + kx - px = ox and
// s*y + ky - py = oy of in[x][y][c] * w[kx][ky][c][f] (depthwise when F == 0).
std::vector<int32_t> reference(const std::vector<int32_t>& in, int W, int H, int C,
                               const std::vector<int8_t>& w, int Kx, int Ky, int F, int s, int px,
                               int py, int OW, int OH) {
  // Depthwise mode keeps one output per input channel and reads weights that have no F axis.
  const int outs = F == 0 ? C : F;
  // Sums are kept in uint32_t so products and sums wrap modulo 2^32 instead of overflowing signed
  // int, which lets the full-range trials match the op exactly.
  std::vector<uint32_t> out(size_t(OW) * OH * outs, 0);
  for (int x = 0; x < W; ++x)
    for (int y = 0; y < H; ++y)
      for (int c = 0; c < C; ++c)
        for (int kx = 0; kx < Kx; ++kx)
          for (int ky = 0; ky < Ky; ++ky) {
            // Each input pixel scatters a Kx×Ky block that starts at s*x - px. Taps that land
            // outside the OW×OH output are dropped.
            const int ox = s * x + kx - px, oy = s * y + ky - py;
            if (ox < 0 || ox >= OW || oy < 0 || oy >= OH) continue;
            for (int f = 0; f < outs; ++f) {
              // In depthwise mode, input channel c feeds only output channel c.
              if (F == 0 && f != c) continue;
              const int8_t weight = F == 0 ? w[(kx * Ky + ky) * C + c] : w[((kx * Ky + ky) * C + c) * F + f];
              out[(ox * OH + oy) * outs + f] +=
                  static_cast<uint32_t>(in[(x * H + y) * C + c]) * static_cast<uint32_t>(weight);
            }
          }
  // Each wrapped sum is read back as an int32_t.
  return std::vector<int32_t>(out.begin(), out.end());
}

// With s=2, p=1 and a 3-wide kernel, pixel x covers outputs 2x-1..2x+1. For x=0 these are -1
// (cropped), 0 and 1; for x=1 they are 1, 2 and 3. So only row and column 1 get two hits, and
// output (1,1) sums four ones.
TEST(Conv2dTranspose, OverlappingBlocksOfAStrideTwoUpsampling) {
  auto input = tensor(TensorType::int32, Shape{2, 2, 1}, std::vector<int32_t>(4, 1));
  auto weights = tensor(TensorType::int8, Shape{3, 3, 1, 1}, std::vector<int8_t>(9, 1));
  const auto out = values<int32_t>(*ops::conv2d_transpose(*input, *weights, 2, 1, 1, 4, 4));
  for (int ox = 0; ox < 4; ++ox)
    for (int oy = 0; oy < 4; ++oy) EXPECT_EQ(out[ox * 4 + oy], (ox == 1 ? 2 : 1) * (oy == 1 ? 2 : 1));
  // An all-zero input must give an all-zero output.
  auto zeros = tensor(TensorType::int32, Shape{2, 2, 1}, std::vector<int32_t>(4, 0));
  EXPECT_EQ(values<int32_t>(*ops::conv2d_transpose(*zeros, *weights, 2, 1, 1, 4, 4)),
            std::vector<int32_t>(16, 0));
}

// A 3-D weight shape serves as the depthwise kernel. Pixel (0,0) covers outputs -1..1 on each
// axis, so tap 0 is cropped and out(ox,oy) takes weight (ox+1, oy+1). For example, out(1,0) = w[7]
// = 8, while row and column 2 stay zero.
TEST(Conv2dTranspose, CroppedTapsOfTheFirstPixelAndPixelsBeyondTheOutput) {
  std::vector<int8_t> w(9);
  for (int i = 0; i < 9; ++i) w[i] = static_cast<int8_t>(i + 1);
  auto weights = tensor(TensorType::int8, Shape{3, 3, 1}, w);
  std::vector<int32_t> in(9, 0);
  in[0] = 1;   // (0, 0)
  in[8] = 7;   // (2, 2): its block starts at output 3, beyond the 3x3 kept
  auto input = tensor(TensorType::int32, Shape{3, 3, 1}, in);
  const auto out = values<int32_t>(*ops::depthwise_conv2d_transpose(*input, *weights, 2, 1, 1, 3, 3));
  for (int ox = 0; ox < 3; ++ox)
    for (int oy = 0; oy < 3; ++oy)
      EXPECT_EQ(out[ox * 3 + oy], ox < 2 && oy < 2 ? w[(ox + 1) * 3 + oy + 1] : 0);
}

// Every third trial draws input from the whole int32 range, so the sums wrap. OW and OH are picked
// between 1 and s*W+1 or s*H+1.
TEST(Conv2dTranspose, MatchesTheFormulaOnRandomShapes) {
  std::mt19937 rng(9);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int trial = 0; trial < 80; ++trial) {
    const int W = pick(1, 6), H = pick(1, 6), C = pick(1, 5), F = pick(1, 40);
    const int Kx = pick(1, 4), Ky = pick(1, 4), s = pick(1, 3), px = pick(0, 2), py = pick(0, 2);
    const int OW = pick(1, s * W + 1), OH = pick(1, s * H + 1);
    const bool wraps = trial % 3 == 2;
    const auto in = test::random_values<int32_t>(rng, size_t(W) * H * C, wraps ? INT32_MIN : -500,
                                                 wraps ? INT32_MAX : 500, trial % 3 == 1 ? 0.5 : 0);
    const auto w = test::random_values<int8_t>(rng, size_t(Kx) * Ky * C * F, -128, 127);
    auto input = tensor(TensorType::int32, Shape{uint32_t(W), uint32_t(H), uint32_t(C)}, in);
    auto weights = tensor(TensorType::int8, Shape{uint32_t(Kx), uint32_t(Ky), uint32_t(C), uint32_t(F)}, w);
    EXPECT_EQ(values<int32_t>(*ops::conv2d_transpose(*input, *weights, s, px, py, OW, OH)),
              reference(in, W, H, C, w, Kx, Ky, F, s, px, py, OW, OH))
        << "trial " << trial;
    // The depthwise op reuses the first Kx*Ky*C weights with a last dimension of 1, and the
    // reference checks it with F = 0.
    const std::vector<int8_t> dw(w.begin(), w.begin() + size_t(Kx) * Ky * C);
    auto dweights = tensor(TensorType::int8, Shape{uint32_t(Kx), uint32_t(Ky), uint32_t(C), 1}, dw);
    EXPECT_EQ(values<int32_t>(*ops::depthwise_conv2d_transpose(*input, *dweights, s, px, py, OW, OH)),
              reference(in, W, H, C, dw, Kx, Ky, 0, s, px, py, OW, OH))
        << "trial " << trial;
  }
}

// Each of these calls must throw: stride 0, negative padding, weights with 3 channels against a
// 2-channel input, column-major weights, and depthwise weights whose last dimension is 2.
TEST(Conv2dTranspose, RefusesBadGeometryAndOperands) {
  auto input = tensor(TensorType::int32, Shape{2, 2, 2}, std::vector<int32_t>(8, 1));
  auto weights = tensor(TensorType::int8, Shape{3, 3, 2, 2}, std::vector<int8_t>(36, 1));
  auto wrong_c = tensor(TensorType::int8, Shape{3, 3, 3, 2}, std::vector<int8_t>(54, 1));
  auto col = Dense::create(TensorType::int8, Shape{3, 3, 2, 2}, Dense::Layout::ColMajor);
  EXPECT_THROW(ops::conv2d_transpose(*input, *weights, 0, 1, 1, 4, 4), std::invalid_argument);
  EXPECT_THROW(ops::conv2d_transpose(*input, *weights, 2, -1, 1, 4, 4), std::invalid_argument);
  EXPECT_THROW(ops::conv2d_transpose(*input, *wrong_c, 2, 1, 1, 4, 4), std::invalid_argument);
  EXPECT_THROW(ops::conv2d_transpose(*input, *col, 2, 1, 1, 4, 4), std::invalid_argument);
  EXPECT_THROW(ops::depthwise_conv2d_transpose(*input, *weights, 2, 1, 1, 4, 4),
               std::invalid_argument);
}

}  // namespace
}  // namespace lumeq
