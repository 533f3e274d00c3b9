/*
 * Tests ops::input_conv2d, which convolves a (W, H, C) uint8 image with int8 filters prepared by
 * ops::linearize_filters. Cells outside the image read a per-channel pad value, and the result is
 * an (OW, OH, F) int32 tensor with no saturation. A plain reference implements the formula with
 * the same indexing. It is compared on fixed and random shapes, strides and paddings, under each
 * instruction set test::for_each_isa visits, with and without a PackedWeights kept across calls.
 * Other tests check that linearized filters do not depend on layout, that negative padding after
 * the image works, and that operands of the wrong sizes or strides are refused.
 */
#include "engine/ops/input_conv2d.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <stdexcept>

#include "ops_test_util.h"

namespace lumeq {
namespace {

using test::tensor;
using test::values;
using Layout = Dense::Layout;

// result[ox][oy][f] = sum over kx, ky, c of P[sx*ox + kx][sy*oy + ky][c] * w[kx][ky][c][f],
// P holding pad[c] outside the image.
std::vector<int32_t> reference(const std::vector<uint8_t>& in, int W, int H, int C,
                               const std::vector<uint8_t>& pad, const std::vector<int8_t>& w,
                               int Kx, int Ky, int F, int sx, int sy, int top, int left, int OW,
                               int OH) {
  // A window starts at (sx*ox - left, sy*oy - top); bottom and right are not needed here because
  // OW and OH already bound the windows.
  std::vector<int32_t> out(size_t(OW) * OH * F);
  for (int ox = 0; ox < OW; ++ox)
    for (int oy = 0; oy < OH; ++oy)
      for (int f = 0; f < F; ++f) {
        int64_t sum = 0;
        for (int kx = 0; kx < Kx; ++kx)
          for (int ky = 0; ky < Ky; ++ky)
            for (int c = 0; c < C; ++c) {
              const int x = sx * ox + kx - left, y = sy * oy + ky - top;
              // The image is read at (x*H + y)*C + c and the weights at ((kx*Ky + ky)*C + c)*F +
              // f.
              const int p = (x < 0 || x >= W || y < 0 || y >= H) ? pad[c] : in[(x * H + y) * C + c];
              sum += p * w[((kx * Ky + ky) * C + c) * F + f];
            }
        // The 64-bit sum is narrowed with a plain cast, with no saturation.
        out[(ox * OH + oy) * F + f] = static_cast<int32_t>(sum);
      }
  return out;
}

// A row-major image whose pixel (x, y, c) sits at (x*H + y)*C + c.
struct Image {
  int W, H, C;
  std::vector<uint8_t> pixels;
  std::shared_ptr<Dense> tensor() const {
    return test::tensor(TensorType::uint8, Shape{uint32_t(W), uint32_t(H), uint32_t(C)}, pixels);
  }
};

// Pixels count 1, 2, 3 in storage order, so each value shows its position; for C = 1, pixel (x, y)
// holds H*x + y + 1.
Image ramp(int W, int H, int C) {
  Image im{W, H, C, std::vector<uint8_t>(size_t(W) * H * C)};
  for (size_t i = 0; i < im.pixels.size(); ++i) im.pixels[i] = static_cast<uint8_t>(i + 1);
  return im;
}

// Builds a (Kx, Ky, C, F) weight tensor from w in the given layout and linearizes it for
// input_conv2d.
std::shared_ptr<Dense> filters_of(const std::vector<int8_t>& w, int Kx, int Ky, int C, int F,
                                  Layout layout = Layout::RowMajor) {
  return ops::linearize_filters(*test::weights4(w, Kx, Ky, C, F, layout));
}

// With padding 1 and only weight (0, 0) set, output (ox, oy) reads pixel (ox-1, oy-1), so the
// kernel is not flipped. The first row and column read the pad value 0.
TEST(InputConv2d, AppliesTheKernelUnrotated) {
  const Image im = ramp(4, 4, 1);
  std::vector<int8_t> w(9, 0);
  w[0] = 1;  // (kx, ky) = (0, 0)
  auto pad = tensor(TensorType::uint8, Shape{1}, std::vector<uint8_t>{0});
  const auto out = values<int32_t>(
      *ops::input_conv2d(*im.tensor(), *pad, 1, 1, 1, 1, 1, 1, 4, 4, 3, 3, *filters_of(w, 3, 3, 1, 1)));
  for (int ox = 0; ox < 4; ++ox)
    for (int oy = 0; oy < 4; ++oy)
      EXPECT_EQ(out[ox * 4 + oy], ox == 0 || oy == 0 ? 0 : im.pixels[(ox - 1) * 4 + (oy - 1)]);
}

TEST(InputConv2d, CornerSumsPaddingValues) {
  const Image im = ramp(3, 3, 1);
  auto pad = tensor(TensorType::uint8, Shape{1}, std::vector<uint8_t>{255});
  const auto out = values<int32_t>(*ops::input_conv2d(*im.tensor(), *pad, 1, 1, 1, 1, 1, 1, 3, 3, 3,
                                                      3, *filters_of(std::vector<int8_t>(9, 1), 3, 3, 1, 1)));
  // The corner window covers five pad cells of 255 and the pixels (0,0), (0,1), (1,0), (1,1),
  // which hold 1, 2, 4, 5.
  EXPECT_EQ(out[0], 5 * 255 + 1 + 2 + 4 + 5);
}

// Row f holds that filter's Kx*Ky*C weights in (kx, ky, c) order for either source layout. For
// example, filter 3 at kx=1, ky=2, c=1 sits at 3*24 + 21.
TEST(InputConv2d, LinearizedRowsDoNotDependOnTheLayout) {
  std::mt19937 rng(3);
  const auto w = test::random_values<int8_t>(rng, 2 * 3 * 4 * 5, -128, 127);
  EXPECT_EQ(values<int8_t>(*filters_of(w, 2, 3, 4, 5, Layout::RowMajor)),
            values<int8_t>(*filters_of(w, 2, 3, 4, 5, Layout::ColMajor)));
  const auto rows = values<int8_t>(*filters_of(w, 2, 3, 4, 5));
  EXPECT_EQ(rows[3 * 24 + (1 * 3 + 2) * 4 + 1], w[((1 * 3 + 2) * 4 + 1) * 5 + 3]);
}

TEST(InputConv2d, StrideTwoAndUnsaturatedExtremeProducts) {
  Image im{5, 5, 3, std::vector<uint8_t>(75, 255)};
  auto pad = tensor(TensorType::uint8, Shape{3}, std::vector<uint8_t>{0, 0, 0});
  const auto out = values<int32_t>(*ops::input_conv2d(*im.tensor(), *pad, 2, 2, 0, 0, 0, 0, 2, 2, 3,
                                                      3, *filters_of(std::vector<int8_t>(27, -128), 3, 3, 3, 1)));
  // Each product is 255 * -128 = -32640, and each stride-2 window of 27 cells sums to -881280,
  // which stays unsaturated.
  EXPECT_EQ(out, std::vector<int32_t>(4, -32640 * 27));
}

// One PackedWeights serves every trial, as an operation's does its calls:
// its kept layout must give way to each trial's filters and geometry.
TEST(InputConv2d, MatchesTheFormulaOnRandomShapes) {
  std::mt19937 rng(5);
  ops::PackedWeights packs;
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int trial = 0; trial < 80; ++trial) {
    const int W = pick(1, 9), H = pick(1, 9), C = pick(1, 4), F = pick(1, 40);
    const int Kx = pick(1, 4), Ky = pick(1, 4), sx = pick(1, 5), sy = pick(1, 5);
    const int top = pick(0, 3), bottom = pick(0, 3), left = pick(0, 3), right = pick(0, 3);
    // Shapes whose padded image is smaller than the kernel have no window and are skipped.
    if (W + left + right < Kx || H + top + bottom < Ky) continue;
    // The output size counts whole windows: W=5, pads 1+1, Kx=3, sx=2 gives (7-3)/2 + 1 = 3.
    const int OW = (W + left + right - Kx) / sx + 1, OH = (H + top + bottom - Ky) / sy + 1;
    // Full bytes, and spans of 128 values that the AVX2 byte engine takes,
    // from zero and shifted.
    const int lo = trial % 4 == 3 ? 100 : 0, hi = trial % 4 < 2 ? 255 : lo + 127;
    auto pixels = test::random_values<uint8_t>(rng, size_t(W) * H * C, lo, hi, trial % 2 ? 0.5 : 0);
    // In the shifted trials any zero is replaced by lo, so pixels stay within lo..lo+127.
    if (trial % 4 == 3) std::replace(pixels.begin(), pixels.end(), uint8_t{0}, uint8_t(lo));
    const auto padv = test::random_values<uint8_t>(rng, C, lo, hi);
    const auto w = test::random_values<int8_t>(rng, size_t(Kx) * Ky * C * F, -128, 127);
    const Image im{W, H, C, pixels};
    auto pad = tensor(TensorType::uint8, Shape{uint32_t(C)}, padv);
    // Every third trial linearizes filters from a ColMajor source.
    auto filters = filters_of(w, Kx, Ky, C, F, trial % 3 ? Layout::RowMajor : Layout::ColMajor);
    const auto expected = reference(pixels, W, H, C, padv, w, Kx, Ky, F, sx, sy, top, left, OW, OH);
    test::for_each_isa([&](ops::pair_conv::Isa isa) {
      EXPECT_EQ(values<int32_t>(*ops::input_conv2d(*im.tensor(), *pad, sx, sy, top, bottom, left,
                                                   right, OW, OH, Kx, Ky, *filters)),
                expected)
          << "trial " << trial << " isa " << int(isa);
      // packs is shared across ISAs and trials, so each kept call finds it already filled by
      // earlier calls with other filters or geometry.
      for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(values<int32_t>(*ops::input_conv2d(*im.tensor(), *pad, sx, sy, top, bottom, left,
                                                     right, OW, OH, Kx, Ky, *filters, &packs)),
                  expected)
            << "trial " << trial << " isa " << int(isa) << " kept, call " << call;
      }
    });
  }
}

// SameUpper padding puts -1 after an even image when a 1x1 kernel steps by
// 2: the last column and row are never read, which is no padding, and a
// padding of 0 there, which no window reaches either, gives the same values.
// A negative padding after the image that would cut off a column a window
// reads gives fewer windows than the output size, and is refused.
TEST(InputConv2d, NegativePaddingAfterTheImageLeavesItsLastColumnsUnread) {
  const Image im = ramp(8, 6, 1);  // pixel (x, y) holds 6x + y + 1
  auto pad = tensor(TensorType::uint8, Shape{1}, std::vector<uint8_t>{7});
  const auto ones = filters_of({1}, 1, 1, 1, 1);
  // Stride 2 with a 1x1 kernel; pad_after is applied to both bottom and right, with nothing before
  // the image.
  const auto run = [&](int pad_after, uint32_t ow, uint32_t oh) {
    return ops::input_conv2d(*im.tensor(), *pad, 2, 2, 0, pad_after, 0, pad_after, ow, oh, 1, 1, *ones);
  };
  std::vector<int32_t> expected;
  for (int ox = 0; ox < 4; ++ox)
    for (int oy = 0; oy < 3; ++oy) expected.push_back(6 * (2 * ox) + 2 * oy + 1);
  EXPECT_EQ(values<int32_t>(*run(-1, 4, 3)), expected);
  EXPECT_EQ(values<int32_t>(*run(0, 4, 3)), expected);
  // With -2 the extent is 6 by 4, which holds only (6-1)/2+1 = 3 by (4-1)/2+1 = 2 windows. Asking
  // for 4 by 3 is refused and 3 by 2 succeeds.
  EXPECT_THROW(run(-2, 4, 3), std::invalid_argument);
  EXPECT_EQ(values<int32_t>(*run(-2, 3, 2)), (std::vector<int32_t>{1, 3, 13, 15, 25, 27}));
}

TEST(InputConv2d, RefusesOperandsThatDoNotFit) {
  const Image im = ramp(5, 5, 2);
  auto pad2 = tensor(TensorType::uint8, Shape{2}, std::vector<uint8_t>{0, 0});
  auto pad1 = tensor(TensorType::uint8, Shape{1}, std::vector<uint8_t>{0});
  auto filters = filters_of(std::vector<int8_t>(18, 1), 3, 3, 2, 1);
  auto short_rows = filters_of(std::vector<int8_t>(9, 1), 3, 3, 1, 1);
  const auto run = [&](const Dense& pad, int stride, uint32_t ow, const Dense& f) {
    return ops::input_conv2d(*im.tensor(), pad, stride, stride, 0, 0, 0, 0, ow, ow, 3, 3, f);
  };
  // A 5 by 5 image with a 3 by 3 kernel and no padding has exactly 3 by 3 windows at stride 1; any
  // other requested output size is refused.
  EXPECT_NO_THROW(run(*pad2, 1, 3, *filters));
  EXPECT_THROW(run(*pad2, 1, 2, *filters), std::invalid_argument);  // fewer rows than windows
  EXPECT_THROW(run(*pad2, 1, 4, *filters), std::invalid_argument);
  // Refused as well: strides 0 and -1, a pad tensor with one value for two channels, and filters
  // built for one channel.
  EXPECT_THROW(run(*pad2, 0, 3, *filters), std::invalid_argument);
  EXPECT_THROW(run(*pad2, -1, 3, *filters), std::invalid_argument);
  EXPECT_THROW(run(*pad1, 1, 3, *filters), std::invalid_argument);
  EXPECT_THROW(run(*pad2, 1, 3, *short_rows), std::invalid_argument);
  // A stride of 200 is kept as such, not narrowed: one window.
  EXPECT_NO_THROW(run(*pad2, 200, 1, *filters));
}

}  // namespace
}  // namespace lumeq
