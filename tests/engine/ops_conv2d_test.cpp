#include "engine/ops/conv2d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/ops/byte_inputs.h"
#include "engine/ops/conv2d_transpose.h"
#include "engine/ops/gather_conv.h"
#include "engine/ops/input_conv2d.h"
#include "engine/ops/packed_weights.h"
#include "engine/ops/recurrent.h"

#include "common/expect_error.h"
#include "ops_test_util.h"

namespace lumeq {
namespace {

using test::tensor;
using test::values;
using Layout = Dense::Layout;

// The gather formula: out[ox][oy][f] = sum over kx, ky, c of
// in_padded[sx*ox + kx][sy*oy + ky][c] * w[Kx-1-kx][Ky-1-ky][c][f], wrapping.
// Depthwise when F == 0: one filter per channel, w[kx][ky][c].
std::vector<int32_t> reference(const std::vector<int64_t>& in, int W, int H, int C,
                               const std::vector<int8_t>& w, int Kx, int Ky, int F, int sx, int sy,
                               int px, int py, int OW, int OH) {
  const bool depthwise = F == 0;
  const int outs = depthwise ? C : F;
  std::vector<int32_t> out(static_cast<size_t>(OW) * OH * outs);
  for (int ox = 0; ox < OW; ++ox)
    for (int oy = 0; oy < OH; ++oy)
      for (int f = 0; f < outs; ++f) {
        uint32_t sum = 0;
        for (int kx = 0; kx < Kx; ++kx)
          for (int ky = 0; ky < Ky; ++ky)
            for (int c = depthwise ? f : 0; c < (depthwise ? f + 1 : C); ++c) {
              const int x = sx * ox + kx - px, y = sy * oy + ky - py;
              if (x < 0 || x >= W || y < 0 || y >= H) continue;
              const int rx = Kx - 1 - kx, ry = Ky - 1 - ky;
              const int8_t weight =
                  depthwise ? w[(rx * Ky + ry) * C + c] : w[((rx * Ky + ry) * C + c) * F + f];
              sum += static_cast<uint32_t>(in[(x * H + y) * C + c]) * static_cast<uint32_t>(weight);
            }
        out[(ox * OH + oy) * outs + f] = static_cast<int32_t>(sum);
      }
  return out;
}

std::vector<int32_t> saturated(std::vector<int32_t> v, int bits) {
  const int64_t m = int64_t{1} << (bits - 1);
  for (auto& x : v) x = static_cast<int32_t>(std::min(std::max<int64_t>(x, -m), m - 1));
  return v;
}

// A 5x5 single-channel image and a 3x3 kernel with one tap at `tap`.
struct Orientation {
  int tap;
  int dx;  // output (ox, oy) reads input (ox + dx, oy + dx)
};

TEST(Conv2dV2, SingleTapShiftsTheImageOppositeToTheStoredTap) {
  std::vector<int32_t> image(25);
  for (int i = 0; i < 25; ++i) image[i] = i + 1;
  auto input = tensor(TensorType::int32, Shape{5, 5, 1}, image);
  for (const Orientation& o : {Orientation{0, 1}, Orientation{2, -1}}) {
    std::vector<int8_t> w(9, 0);
    w[o.tap * 3 + o.tap] = 1;
    auto weights = tensor(TensorType::int8, Shape{3, 3, 1, 1}, w);
    const auto out = values<int32_t>(*ops::conv2d_v2(*input, 1, 1, 1, 1, 5, 5, *weights, 32));
    for (int ox = 0; ox < 5; ++ox)
      for (int oy = 0; oy < 5; ++oy) {
        const int x = ox + o.dx, y = oy + o.dx;
        const int32_t expected = (x < 0 || x > 4 || y < 0 || y > 4) ? 0 : image[x * 5 + y];
        EXPECT_EQ(out[ox * 5 + oy], expected) << "tap " << o.tap << " at " << ox << "," << oy;
      }
  }
}

TEST(Conv2dV2, StrideAboveKernelSkipsOddPositions) {
  auto input = tensor(TensorType::int32, Shape{4, 1, 1}, std::vector<int32_t>{1, 2, 3, 4});
  auto weights = tensor(TensorType::int8, Shape{1, 1, 1, 1}, std::vector<int8_t>{1});
  EXPECT_EQ(values<int32_t>(*ops::conv2d_v2(*input, 2, 1, 0, 0, 2, 1, *weights, 32)),
            (std::vector<int32_t>{1, 3}));
}

TEST(Conv2dV2, SaturatesToBufferBitsAndWrapsAt32) {
  struct Case {
    int32_t value;
    int8_t weight;
    int bits;
    int32_t expected;
  };
  for (const Case& c : {Case{100, 2, 8, 127}, Case{-150, 2, 8, -128},
                        Case{2147483647, 2, 32, -2}, Case{-2147483647 - 1, -1, 32, -2147483647 - 1},
                        Case{1 << 30, 4, 32, 0}}) {
    auto input = tensor(TensorType::int32, Shape{1, 1, 1}, std::vector<int32_t>{c.value});
    auto weights = tensor(TensorType::int8, Shape{1, 1, 1, 1}, std::vector<int8_t>{c.weight});
    EXPECT_EQ(values<int32_t>(*ops::conv2d_v2(*input, 1, 1, 0, 0, 1, 1, *weights, c.bits))[0],
              c.expected)
        << c.value << " x " << int{c.weight} << " at " << c.bits << " bits";
  }
}

TEST(Conv2dV2, AllZeroInputAndOutputsBeyondTheInputStayZero) {
  auto zeros = tensor(TensorType::int32, Shape{3, 3, 2}, std::vector<int32_t>(18, 0));
  auto ones = tensor(TensorType::int32, Shape{3, 3, 2}, std::vector<int32_t>(18, 1));
  auto weights = tensor(TensorType::int8, Shape{1, 1, 2, 3}, std::vector<int8_t>(6, 1));
  EXPECT_EQ(values<int32_t>(*ops::conv2d_v2(*zeros, 1, 1, 0, 0, 3, 3, *weights, 32)),
            std::vector<int32_t>(27, 0));
  const auto out = values<int32_t>(*ops::conv2d_v2(*ones, 1, 1, 0, 0, 5, 4, *weights, 32));
  for (int ox = 0; ox < 5; ++ox)
    for (int oy = 0; oy < 4; ++oy)
      for (int f = 0; f < 3; ++f)
        EXPECT_EQ(out[(ox * 4 + oy) * 3 + f], ox < 3 && oy < 3 ? 2 : 0);
}

// The scan that decides between the zero fill, the scatter and the gather
// counts in narrow blocks: counts, smallest and largest across block ends.
TEST(ValueStats, CountAcrossBlockEnds) {
  struct Case {
    uint64_t n;
    uint64_t every;  // every `every`-th value is non-zero
    uint64_t nonzero;
  };
  for (const Case& c : {Case{70000, 1, 70000}, Case{65536, 65536, 1}, Case{200001, 3, 66667},
                        Case{131071, 131071, 1}}) {
    std::vector<uint8_t> bytes(c.n, 0);
    std::vector<int32_t> words(c.n, 0);
    for (uint64_t i = c.every - 1; i < c.n; i += c.every) {
      bytes[i] = 7;
      words[i] = -70000;
    }
    bytes[c.n - 1] = 255;  // the largest at the very end
    words[c.n - 1] = 90000;
    const uint64_t expected = c.nonzero + ((c.n - 1 + 1) % c.every != 0);
    const auto b = ops::gather_conv::value_stats(bytes.data(), c.n);
    EXPECT_EQ(b.nonzero, expected) << c.n;
    EXPECT_EQ(b.lo, c.every == 1 ? 7 : 0) << c.n;
    EXPECT_EQ(b.hi, 255) << c.n;
    const auto w = ops::gather_conv::value_stats(words.data(), c.n);
    EXPECT_EQ(w.nonzero, expected) << c.n;
    EXPECT_EQ(w.lo, c.nonzero > 1 || c.every == 1 ? -70000 : 0) << c.n;
    EXPECT_EQ(w.hi, 90000) << c.n;
  }
}

TEST(Conv2dV1, UnsignedInputTimesNegativeWeight) {
  auto input = tensor(TensorType::uint8, Shape{1, 1, 2}, std::vector<uint8_t>{255, 255});
  auto weights = tensor(TensorType::int8, Shape{1, 1, 2, 1}, std::vector<int8_t>{-128, -128});
  EXPECT_EQ(values<int32_t>(*ops::conv2d_v1(*input, 1, 1, 0, 0, 1, 1, *weights))[0], -65280);
}

TEST(DepthwiseConv2d, Uint8AndInt32InputsShareTheGeometryUint4IsRefused) {
  std::vector<uint8_t> bytes(4 * 3 * 2);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 11);
  std::vector<int32_t> words(bytes.begin(), bytes.end());
  std::vector<int8_t> w(3 * 3 * 2);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>(int(i) - 9);
  auto weights = tensor(TensorType::int8, Shape{3, 3, 2}, w);
  const auto from_bytes = values<int32_t>(*ops::depthwise_conv2d(
      *tensor(TensorType::uint8, Shape{4, 3, 2}, bytes), 2, 1, 1, 1, 2, 3, *weights));
  const auto from_words = values<int32_t>(*ops::depthwise_conv2d(
      *tensor(TensorType::int32, Shape{4, 3, 2}, words), 2, 1, 1, 1, 2, 3, *weights));
  EXPECT_EQ(from_bytes, from_words);
  EXPECT_EQ(from_bytes, reference(std::vector<int64_t>(bytes.begin(), bytes.end()), 4, 3, 2, w, 3,
                                  3, 0, 2, 1, 1, 1, 2, 3));
  EXPECT_THROW(ops::depthwise_conv2d(*tensor(TensorType::uint4, Shape{4, 3, 2}, bytes), 2, 1, 1, 1,
                                     2, 3, *weights),
               std::runtime_error);
}

TEST(Conv2dKernels, ZeroOutputDimensionPanics) {
  auto input = tensor(TensorType::int32, Shape{2, 2, 1}, std::vector<int32_t>(4, 1));
  auto weights = tensor(TensorType::int8, Shape{1, 1, 1, 1}, std::vector<int8_t>{1});
  try {
    ops::conv2d_v2(*input, 1, 1, 0, 0, 0, 2, *weights, 32);
    FAIL() << "no panic";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot have a shape with a dimension set to 0");
  }
}

TEST(Conv2dKernels, InconsistentOperandsAreRefusedBeforeReading) {
  auto input = tensor(TensorType::int32, Shape{4, 4, 2}, std::vector<int32_t>(32, 1));
  auto weights = tensor(TensorType::int8, Shape{3, 3, 2, 4}, std::vector<int8_t>(72, 1));
  auto wrong_c = tensor(TensorType::int8, Shape{3, 3, 3, 4}, std::vector<int8_t>(108, 1));
  auto flat = tensor(TensorType::int32, Shape{32}, std::vector<int32_t>(32, 1));
  auto dw = tensor(TensorType::int8, Shape{3, 3, 2}, std::vector<int8_t>(18, 1));
  auto pw_short = tensor(TensorType::int8, Shape{4, 1}, std::vector<int8_t>(4, 1));
  const auto conv = [&](const Dense& in, int sx, int sy, int px, int py, const Dense& w, int bits) {
    return ops::conv2d_v2(in, sx, sy, px, py, 4, 4, w, bits);
  };
  EXPECT_THROW(conv(*input, 0, 1, 0, 0, *weights, 32), std::invalid_argument);
  EXPECT_THROW(conv(*input, 1, -1, 0, 0, *weights, 32), std::invalid_argument);
  EXPECT_THROW(conv(*input, 1, 1, -1, 0, *weights, 32), std::invalid_argument);
  EXPECT_THROW(conv(*input, 1, 1, 0, 0, *weights, 0), std::invalid_argument);
  EXPECT_THROW(conv(*input, 1, 1, 0, 0, *weights, 33), std::invalid_argument);
  EXPECT_THROW(conv(*input, 1, 1, 0, 0, *wrong_c, 32), std::invalid_argument);
  EXPECT_THROW(conv(*flat, 1, 1, 0, 0, *weights, 32), std::invalid_argument);
  EXPECT_THROW(ops::depthwise_conv2d(*input, 0, 1, 0, 0, 4, 4, *dw), std::invalid_argument);
  EXPECT_THROW(ops::depthwise_conv2d(*input, 1, 1, 0, 0, 4, 4, *weights), std::invalid_argument);
  EXPECT_THROW(ops::pointwise_conv2d(*input, *pw_short), std::invalid_argument);
}

// An operand wrong in two ways gets the kernel's own message: the result's
// size, then the element types (in each kernel's order), and only then the
// consistency checks, every one of which throws std::invalid_argument
// "lumeq::ops::<kernel>: <what>.".
TEST(Conv2dKernels, OwnChecksFirstThenTheConsistencyChecksInOneForm) {
  const auto make = [](TensorType type, Shape shape) { return Dense::create(type, shape, Layout::RowMajor); };
  const auto input = make(TensorType::int32, {4, 4, 3});
  const auto bytes = make(TensorType::uint8, {4, 4, 3});
  const auto signed_bytes = make(TensorType::int8, {4, 4, 3});
  const auto nibbles = make(TensorType::uint4, {4, 4, 3});
  const auto weights = make(TensorType::int8, {3, 3, 3, 2});
  const auto flat_weights = make(TensorType::int8, {3, 3, 3});
  const auto wide_flat_weights = make(TensorType::int32, {3, 3, 3});
  const auto byte_weights = make(TensorType::uint8, {3, 3, 3, 2});
  const auto short_weights = make(TensorType::int8, {2, 1});
  const auto padding = make(TensorType::uint8, {3});
  const auto flat_filters = make(TensorType::int8, {27});
  const auto series = make(TensorType::int32, {1, 4, 2});
  const auto col_weights = Dense::create(TensorType::int8, {2, 3, 3, 3}, Layout::ColMajor);
  const auto two_nibbles = make(TensorType::uint4, {4, 4, 2});
  const auto two_bytes = make(TensorType::uint8, {4, 4, 2});
  const auto two_channel_weights = make(TensorType::int8, {3, 3, 2});
  const auto two_filters = make(TensorType::int8, {2, 27});
  const std::string kTooLarge = "Tensor shape size 4294967296 exceeds maximum shape size (4294967295)";
  const auto conv = [](const Dense& in, const Dense& w, uint32_t out_width, int stride, int bits) {
    return [&in, &w, out_width, stride, bits] { ops::conv2d_v2(in, stride, 1, 1, 1, out_width, 4, w, bits); };
  };
  const struct {
    const char* name;
    std::function<void()> call;
    bool consistency;  // one of the consistency checks, else the kernel's own
    std::string message;
  } cases[] = {
      {"byte input to the public kernel", conv(*bytes, *weights, 4, 1, 8), false,
       "Wrong requested type i for a tensor of type uint8."},
      {"int8 input, int32 weights of three dimensions", conv(*signed_bytes, *wide_flat_weights, 4, 1, 8), false,
       "Wrong requested type a for a tensor of type int32."},
      {"byte input and a width of 0", conv(*bytes, *weights, 4, 1, 0), false,
       "Wrong requested type i for a tensor of type uint8."},
      {"byte input and a zero output width", conv(*bytes, *weights, 0, 1, 8), false,
       "Cannot have a shape with a dimension set to 0"},
      // 65536 x 32768 positions of two filters (or channels): one element
      // more than a tensor holds, however wrong the operands' types.
      {"int8 input and a result of 2^32 elements",
       [&] { ops::conv2d_v2(*signed_bytes, 1, 1, 1, 1, 65536, 32768, *weights, 8); }, false, kTooLarge},
      {"int8 input, filters counted from ColMajor weights",
       [&] { ops::conv2d_v2(*signed_bytes, 1, 1, 1, 1, 65536, 32768, *col_weights, 8); }, false, kTooLarge},
      {"conv2d_v1 int32 input and a result of 2^32 elements",
       [&] { ops::conv2d_v1(*input, 1, 1, 0, 0, 65536, 32768, *byte_weights); }, false, kTooLarge},
      {"depthwise uint4 input, two channels, a result of 2^32 elements",
       [&] { ops::depthwise_conv2d(*two_nibbles, 1, 1, 0, 0, 65536, 32768, *two_channel_weights); }, false,
       kTooLarge},
      {"transposed, byte input and a result of 2^32 elements",
       [&] { ops::conv2d_transpose(*bytes, *byte_weights, 2, 0, 0, 65536, 32768); }, false, kTooLarge},
      {"depthwise transposed, byte input and a result of 2^32 elements",
       [&] { ops::depthwise_conv2d_transpose(*two_bytes, *two_channel_weights, 2, 0, 0, 65536, 32768); }, false,
       kTooLarge},
      {"input convolution, int32 image and a result of 2^32 elements",
       [&] { ops::input_conv2d(*input, *padding, 1, 1, 0, 0, 0, 0, 65536, 32768, 3, 3, *two_filters); }, false,
       kTooLarge},
      // Weights whose filter count the kernel cannot read: the type first.
      {"int8 input, weights of three dimensions and a large output",
       [&] { ops::conv2d_v2(*signed_bytes, 1, 1, 1, 1, 65536, 32768, *flat_weights, 8); }, false,
       "Wrong requested type i for a tensor of type int8."},
      {"weights of three dimensions", conv(*input, *flat_weights, 4, 1, 8), true,
       "lumeq::ops::conv2d_v2: weights must have 4 dimensions, got shape (3, 3, 3)."},
      {"a width of 0", conv(*input, *weights, 4, 1, 0), true,
       "lumeq::ops::conv2d_v2: buffer_bits must be in range [1, 32], got 0."},
      {"a stride of 0", conv(*input, *weights, 4, 0, 8), true, "lumeq::ops::conv2d_v2: strides must be at least 1."},
      {"conv2d_v1 int32 input, weights of three dimensions",
       [&] { ops::conv2d_v1(*input, 1, 1, 0, 0, 4, 4, *flat_weights); }, false,
       "Wrong requested type h for a tensor of type int32."},
      {"depthwise uint4 input, weights of two filters",
       [&] { ops::depthwise_conv2d(*nibbles, 1, 1, 0, 0, 4, 4, *weights); }, false,
       "Wrong requested type i for a tensor of type uint4."},
      {"depthwise weights of two filters", [&] { ops::depthwise_conv2d(*input, 1, 1, 0, 0, 4, 4, *weights); }, true,
       "lumeq::ops::depthwise_conv2d: depthwise weights must be (Kx, Ky, C) or (Kx, Ky, C, 1), got shape "
       "(3, 3, 3, 2)."},
      {"pointwise byte input, too few weights", [&] { ops::pointwise_conv2d(*bytes, *short_weights); }, false,
       "Wrong requested type i for a tensor of type uint8."},
      {"transposed, byte input and weights of three dimensions",
       [&] { ops::conv2d_transpose(*bytes, *flat_weights, 2, 0, 0, 8, 8); }, false,
       "Wrong requested type i for a tensor of type uint8."},
      {"transposed, byte weights of four dimensions",
       [&] { ops::depthwise_conv2d_transpose(*input, *byte_weights, 2, 0, 0, 8, 8); }, false,
       "Wrong requested type a for a tensor of type uint8."},
      {"input convolution, int32 image and filters of one dimension",
       [&] { ops::input_conv2d(*input, *padding, 1, 1, 0, 0, 0, 0, 2, 2, 3, 3, *flat_filters); }, false,
       "Wrong requested type h for a tensor of type int32."},
      {"input convolution, filters of one dimension",
       [&] { ops::input_conv2d(*bytes, *padding, 1, 1, 0, 0, 0, 0, 2, 2, 3, 3, *flat_filters); }, true,
       "lumeq::ops::input_conv2d: filters must have 2 dimensions, got shape (27)."},
      {"linearizing int32 weights of three dimensions", [&] { ops::linearize_filters(*wide_flat_weights); }, false,
       "Wrong requested type a for a tensor of type int32."},
      {"subsampling ratio 0", [&] { ops::subsampling(*series, 0); }, true,
       "lumeq::ops::subsampling: ratio must be at least 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.consistency) {
      test::expect_error<std::invalid_argument>(c.call, c.message);
    } else {
      test::expect_error<std::runtime_error>(c.call, c.message);
    }
  }
}

// Random small shapes against the gather formula, in every vector width.
struct Geometry {
  int W, H, C, F, Kx, Ky, sx, sy, px, py, OW, OH;
};

Geometry random_geometry(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Geometry g;
  g.W = pick(1, 9), g.H = pick(1, 9), g.C = pick(1, 7), g.F = pick(1, 70);
  g.Kx = pick(1, 4), g.Ky = pick(1, 4), g.sx = pick(1, 5), g.sy = pick(1, 5);
  g.px = pick(0, g.Kx), g.py = pick(0, g.Ky);
  g.OW = std::max(1, (g.W + 2 * g.px - g.Kx) / g.sx + 1 + pick(-1, 1));
  g.OH = std::max(1, (g.H + 2 * g.py - g.Ky) / g.sy + 1 + pick(-1, 1));
  return g;
}

TEST(Conv2dKernels, MatchTheGatherFormulaOnRandomShapes) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 150; ++trial) {
    const Geometry g = random_geometry(rng);
    // Small values, sparse values, all zeros, values whose sums wrap, and
    // values so sparse that the scatter form runs.
    const int kind = trial % 5;
    const int64_t range = kind == 3 ? INT32_MAX : 1000;
    std::vector<int32_t> in = test::random_values<int32_t>(
        rng, size_t(g.W) * g.H * g.C, kind == 3 ? INT32_MIN : -range, range,
        kind == 1 ? 0.6 : (kind == 2 ? 1.0 : (kind == 4 ? 0.985 : 0.0)));
    const auto w = test::random_values<int8_t>(rng, size_t(g.Kx) * g.Ky * g.C * g.F, -128, 127);
    const std::vector<int64_t> in64(in.begin(), in.end());
    const auto expected =
        reference(in64, g.W, g.H, g.C, w, g.Kx, g.Ky, g.F, g.sx, g.sy, g.px, g.py, g.OW, g.OH);
    const int bits = kind == 3 ? 32 : 17;
    const Shape shape{uint32_t(g.W), uint32_t(g.H), uint32_t(g.C)};
    auto input = tensor(TensorType::int32, shape, in);
    // The same shape with byte inputs, through the engine's entry point: the
    // values in [0, 255] of a narrow layer output, sums saturated to 12 bits
    // so that some clip.
    std::vector<uint8_t> bytes(in.size());
    for (size_t i = 0; i < in.size(); ++i) bytes[i] = uint8_t(std::abs(in[i] % 256));
    auto byte_input = tensor(TensorType::uint8, shape, bytes);
    const auto byte_expected = reference(std::vector<int64_t>(bytes.begin(), bytes.end()), g.W, g.H, g.C, w, g.Kx,
                                         g.Ky, g.F, g.sx, g.sy, g.px, g.py, g.OW, g.OH);
    test::for_each_isa([&](ops::pair_conv::Isa isa) {
      for (Layout layout : {Layout::RowMajor, Layout::ColMajor}) {
        auto weights = test::weights4(w, g.Kx, g.Ky, g.C, g.F, layout);
        EXPECT_EQ(values<int32_t>(*ops::conv2d_v2(*input, g.sx, g.sy, g.px, g.py, g.OW, g.OH,
                                                  *weights, bits)),
                  saturated(expected, bits))
            << "trial " << trial << " isa " << int(isa) << " layout " << int(layout);
        EXPECT_EQ(values<int32_t>(*ops::byte_inputs::conv2d_v2(*byte_input, g.sx, g.sy, g.px, g.py, g.OW, g.OH,
                                                               *weights, 12)),
                  saturated(byte_expected, 12))
            << "bytes, trial " << trial << " isa " << int(isa) << " layout " << int(layout);
      }
    });
  }
}

// Deep layers on tiny images: many filters (whole and partial blocks of
// eight and four vectors, counts whose packed rows are widened) over one
// output row or a few pixels, through the byte engine (4-bit and 8-bit
// values), the pair engine and the split words.
TEST(Conv2dKernels, ManyFiltersOnTinyImagesMatchTheFormula) {
  const Geometry shapes[] = {
      {1, 1, 64, 128, 1, 1, 1, 1, 0, 0, 1, 1},   {1, 1, 37, 300, 1, 1, 1, 1, 0, 0, 1, 1},
      {1, 1, 512, 136, 1, 1, 1, 1, 0, 0, 1, 1},  {3, 1, 20, 260, 3, 3, 1, 1, 1, 1, 3, 1},
      {6, 6, 24, 144, 1, 1, 1, 1, 0, 0, 6, 6},   {2, 3, 9, 257, 2, 3, 1, 1, 0, 0, 1, 1},
  };
  struct Values {
    int64_t lo, hi;
  };
  const Values spans[] = {{0, 15}, {0, 255}, {-3000, 3000}, {INT32_MIN, INT32_MAX}};
  std::mt19937 rng(31);
  for (const Geometry& g : shapes) {
    const auto w = test::random_values<int8_t>(rng, size_t(g.Kx) * g.Ky * g.C * g.F, -128, 127);
    auto weights = test::weights4(w, g.Kx, g.Ky, g.C, g.F, Layout::RowMajor);
    for (const Values& span : spans) {
      const auto in = test::random_values<int32_t>(rng, size_t(g.W) * g.H * g.C, span.lo, span.hi);
      const std::vector<int64_t> in64(in.begin(), in.end());
      auto input = tensor(TensorType::int32, Shape{uint32_t(g.W), uint32_t(g.H), uint32_t(g.C)}, in);
      const auto expected =
          reference(in64, g.W, g.H, g.C, w, g.Kx, g.Ky, g.F, g.sx, g.sy, g.px, g.py, g.OW, g.OH);
      test::for_each_isa([&](ops::pair_conv::Isa isa) {
        EXPECT_EQ(values<int32_t>(*ops::conv2d_v2(*input, g.sx, g.sy, g.px, g.py, g.OW, g.OH, *weights, 32)),
                  expected)
            << g.W << "x" << g.H << "x" << g.C << "->" << g.F << " values " << span.lo << ".." << span.hi
            << " isa " << int(isa);
      });
    }
  }
}

// Inputs whose values (with the zero padding, when read) span few values
// run through the byte engine, shifted by the smallest: spans at and just
// past the limits of its AVX2 (128 values) and VNNI (256 values) forms,
// placed anywhere in the int32 range, with and without padding (before, or
// only after the last column), sums wrapping; conv2d_v2, pointwise, and
// conv2d_v1 on the spans that fit bytes.
TEST(Conv2dKernels, NarrowValueSpansMatchTheFormula) {
  struct Span {
    int64_t lo, hi;
  };
  // Also the spans where AVX2 adds 8, 4 or 2 groups of pair sums in 16 bits
  // (16, 32 and 64 values) and one more.
  const Span spans[] = {{-8, 7},       {0, 16},        {-16, 15},   {-16, 16},
                        {100, 163},    {100, 164},     {0, 127},    {-64, 64},
                        {-128, 127},   {1000, 1127},   {1000, 1255}, {1000, 1256},
                        {INT32_MIN, INT32_MIN + 127},  {INT32_MAX - 255, INT32_MAX}};
  const int kinds = sizeof spans / sizeof spans[0];
  std::mt19937 rng(17);
  for (int trial = 0; trial < 10 * kinds; ++trial) {
    const Span span = spans[trial % kinds];
    Geometry g = random_geometry(rng);
    if (trial % 2 == 0) {  // no padding before; after only with one more column
      g.px = g.py = 0;
      g.OW = std::max(1, (g.W - g.Kx) / g.sx + 1 + (trial % 4 == 2 ? 1 : 0));
      g.OH = std::max(1, (g.H - g.Ky) / g.sy + 1);
      if (g.W < g.Kx || g.H < g.Ky) continue;
    }
    auto in = test::random_values<int64_t>(rng, size_t(g.W) * g.H * g.C, span.lo, span.hi);
    for (size_t i = 0; i < in.size(); i += 4) in[i] = span.lo;
    for (size_t i = 1; i < in.size(); i += 4) in[i] = span.hi;
    const auto w = test::random_values<int8_t>(rng, size_t(g.Kx) * g.Ky * g.C * g.F, -128, 127);
    const auto expected =
        reference(in, g.W, g.H, g.C, w, g.Kx, g.Ky, g.F, g.sx, g.sy, g.px, g.py, g.OW, g.OH);
    const Shape shape{uint32_t(g.W), uint32_t(g.H), uint32_t(g.C)};
    auto words = tensor(TensorType::int32, shape, std::vector<int32_t>(in.begin(), in.end()));
    auto weights =
        test::weights4(w, g.Kx, g.Ky, g.C, g.F, trial % 3 ? Layout::RowMajor : Layout::ColMajor);
    const std::vector<int8_t> pw(w.begin(), w.begin() + size_t(g.C) * g.F);
    auto pw_weights = test::weights4(pw, 1, 1, g.C, g.F, Layout::ColMajor);
    const auto pw_expected = reference(in, g.W, g.H, g.C, pw, 1, 1, g.F, 1, 1, 0, 0, g.W, g.H);
    const bool bytes = span.lo >= 0 && span.hi <= 255;
    auto image = tensor(TensorType::uint8, shape, std::vector<uint8_t>(in.begin(), in.end()));
    test::for_each_isa([&](ops::pair_conv::Isa isa) {
      EXPECT_EQ(values<int32_t>(
                    *ops::conv2d_v2(*words, g.sx, g.sy, g.px, g.py, g.OW, g.OH, *weights, 32)),
                expected)
          << "trial " << trial << " isa " << int(isa);
      EXPECT_EQ(values<int32_t>(*ops::pointwise_conv2d(*words, *pw_weights)), pw_expected)
          << "trial " << trial << " isa " << int(isa);
      if (bytes) {
        EXPECT_EQ(values<int32_t>(
                      *ops::conv2d_v1(*image, g.sx, g.sy, g.px, g.py, g.OW, g.OH, *weights)),
                  expected)
            << "trial " << trial << " isa " << int(isa);
      }
    });
  }
}

// The byte engine's 16-bit sums at their worst: every input at the top of
// its span (the zero padding is the bottom) and every weight -128 or 127, so
// that any sum taken in 16 bits beyond its bound wraps.
TEST(Conv2dKernels, ExtremeProductsOfNarrowSpansStayExact) {
  const int W = 6, H = 5, C = 16, F = 8, K = 3;
  for (int hi : {15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255}) {
    for (int weight : {-128, 127}) {
      const std::vector<int64_t> in(size_t(W) * H * C, hi);
      const std::vector<int8_t> w(size_t(K) * K * C * F, static_cast<int8_t>(weight));
      const auto expected = reference(in, W, H, C, w, K, K, F, 1, 1, 1, 1, W, H);
      auto words = tensor(TensorType::int32, Shape{W, H, C}, std::vector<int32_t>(in.begin(), in.end()));
      auto bytes = tensor(TensorType::uint8, Shape{W, H, C}, std::vector<uint8_t>(in.begin(), in.end()));
      auto weights = test::weights4(w, K, K, C, F, Layout::RowMajor);
      test::for_each_isa([&](ops::pair_conv::Isa isa) {
        EXPECT_EQ(values<int32_t>(*ops::conv2d_v2(*words, 1, 1, 1, 1, W, H, *weights, 32)), expected)
            << "top " << hi << " weight " << weight << " isa " << int(isa);
        EXPECT_EQ(values<int32_t>(*ops::conv2d_v1(*bytes, 1, 1, 1, 1, W, H, *weights)), expected)
            << "top " << hi << " weight " << weight << " isa " << int(isa);
      });
    }
  }
}

TEST(Conv2dKernels, V1DepthwiseAndPointwiseMatchTheFormula) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 60; ++trial) {
    const Geometry g = random_geometry(rng);
    const uint32_t W = g.W, H = g.H, C = g.C;
    const auto bytes = test::random_values<uint8_t>(rng, W * H * C, 0, 255, trial % 3 == 1 ? 0.5 : (trial % 3 == 2 ? 0.985 : 0));
    const std::vector<int64_t> in64(bytes.begin(), bytes.end());
    const auto w = test::random_values<int8_t>(rng, size_t(g.Kx) * g.Ky * C * g.F, -128, 127);
    auto image = tensor(TensorType::uint8, Shape{W, H, C}, bytes);
    test::for_each_isa([&](ops::pair_conv::Isa isa) {
      EXPECT_EQ(values<int32_t>(*ops::conv2d_v1(*image, g.sx, g.sy, g.px, g.py, g.OW, g.OH,
                                                *test::weights4(w, g.Kx, g.Ky, C, g.F,
                                                                Layout::ColMajor))),
                reference(in64, W, H, C, w, g.Kx, g.Ky, g.F, g.sx, g.sy, g.px, g.py, g.OW, g.OH))
          << "trial " << trial << " isa " << int(isa);
    });

    // Depthwise on int32 with wrapping sums, weights (Kx, Ky, C) and ColMajor (1, C, Ky, Kx).
    const auto words = test::random_values<int32_t>(rng, W * H * C, INT32_MIN, INT32_MAX, 0.3);
    const std::vector<int8_t> dw(w.begin(), w.begin() + size_t(g.Kx) * g.Ky * C);
    const auto expected = reference(std::vector<int64_t>(words.begin(), words.end()), W, H, C, dw,
                                    g.Kx, g.Ky, 0, g.sx, g.sy, g.px, g.py, g.OW, g.OH);
    auto input = tensor(TensorType::int32, Shape{W, H, C}, words);
    EXPECT_EQ(values<int32_t>(*ops::depthwise_conv2d(*input, g.sx, g.sy, g.px, g.py, g.OW, g.OH,
                                                     *tensor(TensorType::int8,
                                                             Shape{uint32_t(g.Kx), uint32_t(g.Ky), C},
                                                             dw))),
              expected);
    EXPECT_EQ(values<int32_t>(*ops::depthwise_conv2d(
                  *input, g.sx, g.sy, g.px, g.py, g.OW, g.OH,
                  *test::weights4(dw, g.Kx, g.Ky, C, 1, Layout::ColMajor))),
              expected);

    // Pointwise: C rows of F weights, a (F, C, 1, 1) ColMajor tensor.
    const std::vector<int8_t> pw(w.begin(), w.begin() + size_t(C) * g.F);
    auto pw_weights = test::weights4(pw, 1, 1, C, g.F, Layout::ColMajor);
    test::for_each_isa([&](ops::pair_conv::Isa isa) {
      EXPECT_EQ(values<int32_t>(*ops::pointwise_conv2d(*input, *pw_weights)),
                reference(std::vector<int64_t>(words.begin(), words.end()), W, H, C, pw, 1, 1, g.F,
                          1, 1, 0, 0, W, H))
          << "trial " << trial << " isa " << int(isa);
    });
  }
}

TEST(DepthwiseConv2d, MatchesTheFormulaOnWideChannelCounts) {
  std::mt19937 rng(13);
  for (int trial = 0; trial < 60; ++trial) {
    Geometry g = random_geometry(rng);
    g.C = std::uniform_int_distribution<int>(1, 70)(rng);
    const uint32_t W = g.W, H = g.H, C = g.C;
    const auto w = test::random_values<int8_t>(rng, size_t(g.Kx) * g.Ky * C, -128, 127);
    auto weights = tensor(TensorType::int8, Shape{uint32_t(g.Kx), uint32_t(g.Ky), C}, w);
    // uint8; int32 within 16 bits, extremes included (the multiply-add of
    // halves); the same with one value just past the low or the high end;
    // any int32.
    const int kind = trial % 4;
    const bool bytes = kind == 0;
    auto raw = bytes       ? test::random_values<int64_t>(rng, W * H * C, 0, 255)
               : kind == 3 ? test::random_values<int64_t>(rng, W * H * C, INT32_MIN, INT32_MAX)
                           : test::random_values<int64_t>(rng, W * H * C, INT16_MIN, INT16_MAX);
    const bool low_end = kind == 1 || trial % 8 == 2, high_end = kind == 1 || trial % 8 == 6;
    const int64_t past = kind == 2 ? 1 : 0;
    for (size_t i = 0; low_end && i < raw.size(); i += 5) raw[i] = INT16_MIN - past;
    for (size_t i = 2; high_end && i < raw.size(); i += 5) raw[i] = INT16_MAX + past;
    auto input = bytes ? tensor(TensorType::uint8, Shape{W, H, C},
                                std::vector<uint8_t>(raw.begin(), raw.end()))
                       : tensor(TensorType::int32, Shape{W, H, C},
                                std::vector<int32_t>(raw.begin(), raw.end()));
    const auto expected =
        reference(raw, W, H, C, w, g.Kx, g.Ky, 0, g.sx, g.sy, g.px, g.py, g.OW, g.OH);
    test::for_each_isa([&](ops::pair_conv::Isa isa) {
      EXPECT_EQ(values<int32_t>(*ops::depthwise_conv2d(*input, g.sx, g.sy, g.px, g.py, g.OW, g.OH,
                                                       *weights)),
                expected)
          << "trial " << trial << " isa " << int(isa);
    });
  }
}

// int32 inputs whose values all fit a byte take the byte form; one value
// just outside [0, 255] must keep the int32 form. Zeros, 255 and 256 sit at
// random places among the values; on a larger image, the one value outside
// (or the one value that is not zero) sits at the start, in a later stretch
// of the narrowing pass, or among the last values that fill no whole vector;
// the same for byte inputs, whose zero search runs a block at a time.
TEST(DepthwiseConv2d, Int32InputsAtTheEdgesOfTheByteRange) {
  struct Span {
    int64_t lo, hi;
  };
  const Span spans[] = {{0, 255}, {0, 15}, {1, 255}, {0, 256}, {-1, 255}, {-1, 0}};
  std::mt19937 rng(17);
  const auto check = [&](const Geometry& g, const std::vector<int64_t>& raw, const std::string& what,
                         bool bytes = false) {
    const uint32_t W = g.W, H = g.H, C = g.C;
    const auto w = test::random_values<int8_t>(rng, size_t(g.Kx) * g.Ky * C, -128, 127);
    auto weights = tensor(TensorType::int8, Shape{uint32_t(g.Kx), uint32_t(g.Ky), C}, w);
    auto input = bytes ? tensor(TensorType::uint8, Shape{W, H, C}, std::vector<uint8_t>(raw.begin(), raw.end()))
                       : tensor(TensorType::int32, Shape{W, H, C}, std::vector<int32_t>(raw.begin(), raw.end()));
    const auto expected = reference(raw, W, H, C, w, g.Kx, g.Ky, 0, g.sx, g.sy, g.px, g.py, g.OW, g.OH);
    test::for_each_isa([&](ops::pair_conv::Isa isa) {
      EXPECT_EQ(values<int32_t>(*ops::depthwise_conv2d(*input, g.sx, g.sy, g.px, g.py, g.OW, g.OH,
                                                       *weights)),
                expected)
          << what << " isa " << int(isa);
    });
  };
  for (const Span& span : spans) {
    for (int trial = 0; trial < 10; ++trial) {
      const Geometry g = random_geometry(rng);
      auto raw = test::random_values<int64_t>(rng, size_t(g.W) * g.H * g.C, span.lo, span.hi, 0.2);
      raw[rng() % raw.size()] = span.hi;
      raw[rng() % raw.size()] = span.lo;
      check(g, raw, "span " + std::to_string(span.lo) + ".." + std::to_string(span.hi) +
                        " trial " + std::to_string(trial));
    }
  }
  // Also zeros only, and zeros but for a single 1 (as int32 and as bytes).
  const Geometry large{13, 13, 13, 0, 3, 3, 1, 1, 1, 1, 13, 13};  // 2197 values
  check(large, std::vector<int64_t>(2197, 0), "zeros");
  check(large, std::vector<int64_t>(2197, 0), "zero bytes", true);
  for (const size_t at : {size_t{0}, size_t{1500}, size_t{2196}}) {
    for (const int64_t value : {int64_t{256}, int64_t{-1}, int64_t{1}}) {
      auto raw = value == 1 ? std::vector<int64_t>(2197, 0) : test::random_values<int64_t>(rng, 2197, 0, 255);
      raw[at] = value;
      check(large, raw, std::to_string(value) + " at " + std::to_string(at));
      if (value == 1) check(large, raw, "byte 1 at " + std::to_string(at), true);
    }
  }
  // Images whose columns hold many values, narrowed a few columns at a time:
  // one value outside [0, 255], or the only value not zero, in the first,
  // a middle or the last input column (columns that two bands of outputs
  // share among them), with windows that reach far into the padding.
  const Geometry wide[] = {
      {9, 64, 130, 0, 3, 3, 1, 1, 1, 1, 9, 64},   // about 3 columns at a time
      {9, 64, 130, 0, 3, 3, 2, 1, 0, 1, 4, 64},
      {40, 20, 50, 0, 5, 3, 2, 2, 2, 1, 21, 10},  // about 30 columns at a time
      {40, 20, 50, 0, 3, 2, 1, 1, 4, 0, 46, 19},
  };
  for (const Geometry& g : wide) {
    const size_t n = size_t(g.W) * g.H * g.C, column = size_t(g.H) * g.C;
    check(g, test::random_values<int64_t>(rng, n, 0, 255, 0.2), "wide in range");
    for (const size_t x : {size_t{0}, size_t(g.W / 2), size_t(g.W / 2 + 1), size_t(g.W - 1)}) {
      const size_t at = x * column + column / 3;
      for (const int64_t value : {int64_t{256}, int64_t{-1}, int64_t{1}}) {
        auto raw = value == 1 ? std::vector<int64_t>(n, 0) : test::random_values<int64_t>(rng, n, 0, 255, 0.2);
        raw[at] = value;
        check(g, raw, "wide W " + std::to_string(g.W) + " " + std::to_string(value) + " in column " + std::to_string(x));
      }
    }
  }
}

// Byte inputs at stride 1 under kernels whose columns of 3 or 4 taps share
// one lane: images split into several bands of output columns, runs of
// outputs along x and their remainders, windows deep in the padding,
// channels in whole vectors and beyond them, and a kernel of 5 columns
// beside them; int32 inputs within [0, 255], or with one value outside in
// the last column (the first bands are made from bytes, the rest from
// words).
TEST(DepthwiseConv2d, ByteInputsAcrossBandsAndRuns) {
  struct Case {
    const char* what;
    Geometry g;
    bool outside_last;  // a 256 in the last input column
  };
  const Case cases[] = {
      {"several bands", {20, 80, 144, 0, 3, 3, 1, 1, 1, 1, 20, 80}, false},
      {"several bands, 256 in the last column", {20, 80, 144, 0, 3, 3, 1, 1, 1, 1, 20, 80}, true},
      {"channels beyond the vectors", {23, 19, 37, 0, 3, 3, 1, 1, 1, 1, 23, 19}, false},
      {"4 rows, runs of 8, 4 and 1", {17, 14, 48, 0, 3, 4, 1, 1, 1, 2, 15, 12}, false},
      {"5 columns", {16, 12, 32, 0, 5, 3, 1, 1, 2, 1, 14, 12}, false},
      {"windows past the input", {6, 6, 16, 0, 3, 3, 1, 1, 2, 2, 9, 9}, false},
  };
  std::mt19937 rng(29);
  for (const Case& k : cases) {
    const Geometry& g = k.g;
    const uint32_t W = g.W, H = g.H, C = g.C;
    auto raw = test::random_values<int64_t>(rng, size_t(W) * H * C, 0, 255, 0.2);
    if (k.outside_last) raw[(size_t(W) - 1) * H * C + H * C / 2] = 256;
    const auto w = test::random_values<int8_t>(rng, size_t(g.Kx) * g.Ky * C, -128, 127);
    auto weights = tensor(TensorType::int8, Shape{uint32_t(g.Kx), uint32_t(g.Ky), C}, w);
    // Other weights over words beyond a byte, which the byte forms do not
    // take: a result whose every element differs from the expected one.
    auto other_weights = tensor(TensorType::int8, Shape{uint32_t(g.Kx), uint32_t(g.Ky), C},
                                test::random_values<int8_t>(rng, w.size(), -128, 127));
    std::vector<int32_t> words(raw.begin(), raw.end());
    words[0] = -1;
    auto other_input = tensor(TensorType::int32, Shape{W, H, C}, words);
    const auto expected = reference(raw, W, H, C, w, g.Kx, g.Ky, 0, g.sx, g.sy, g.px, g.py, g.OW, g.OH);
    std::vector<std::pair<std::string, std::shared_ptr<Dense>>> inputs = {
        {"int32", tensor(TensorType::int32, Shape{W, H, C}, std::vector<int32_t>(raw.begin(), raw.end()))}};
    if (!k.outside_last) {
      inputs.push_back({"uint8", tensor(TensorType::uint8, Shape{W, H, C}, std::vector<uint8_t>(raw.begin(), raw.end()))});
    }
    for (const auto& [type, input] : inputs) {
      test::for_each_isa([&](ops::pair_conv::Isa isa) {
        // That result, freed just before: its memory comes back to the next
        // result, where an element left unwritten shows.
        ops::depthwise_conv2d(*other_input, g.sx, g.sy, g.px, g.py, g.OW, g.OH, *other_weights);
        EXPECT_EQ(values<int32_t>(*ops::depthwise_conv2d(*input, g.sx, g.sy, g.px, g.py, g.OW, g.OH, *weights)),
                  expected)
            << k.what << ", " << type << ", isa " << int(isa);
      });
    }
  }
}

// Kept layouts: each kernel, given one PackedWeights for all its calls,
// matches the formula on its first call, on a repeated call, after its
// weights were rewritten in place, and when the same packs meet another
// geometry (channels, kernel and stride all change the packing).
TEST(PackedWeights, KeptLayoutsFollowTheWeightsAndTheGeometry) {
  struct Kernel {
    const char* name;
    bool depthwise, pointwise;
    // The kernel's result on int32 `in`, with `w` taken as its weights.
    std::function<std::shared_ptr<Dense>(const Dense& in, const Geometry& g, const Dense& w,
                                         ops::PackedWeights* packs)>
        run;
  };
  const Kernel kernels[] = {
      {"conv2d_v2", false, false,
       [](const Dense& in, const Geometry& g, const Dense& w, ops::PackedWeights* packs) {
         return ops::conv2d_v2(in, g.sx, g.sy, g.px, g.py, g.OW, g.OH, w, 32, packs);
       }},
      {"depthwise_conv2d", true, false,
       [](const Dense& in, const Geometry& g, const Dense& w, ops::PackedWeights* packs) {
         return ops::depthwise_conv2d(in, g.sx, g.sy, g.px, g.py, g.OW, g.OH, w, packs);
       }},
      {"pointwise_conv2d", false, true,
       [](const Dense& in, const Geometry&, const Dense& w, ops::PackedWeights* packs) {
         return ops::pointwise_conv2d(in, w, packs);
       }},
  };
  // Two geometries for the same packs; values dense, sparse enough for the
  // scatter form, or beyond 16 bits.
  const Geometry first{6, 5, 3, 20, 3, 3, 1, 1, 1, 1, 6, 5};
  const Geometry second{7, 4, 4, 20, 2, 3, 2, 1, 0, 1, 3, 4};
  std::mt19937 rng(21);
  for (const Kernel& k : kernels) {
    for (int kind = 0; kind < 3; ++kind) {
      test::for_each_isa([&](ops::pair_conv::Isa isa) {
        ops::PackedWeights packs;
        for (const Geometry& geometry : {first, second}) {
          Geometry g = geometry;
          if (k.pointwise) g.Kx = g.Ky = g.sx = g.sy = 1, g.px = g.py = 0, g.OW = g.W, g.OH = g.H;
          const int F = k.depthwise ? 0 : g.F;
          const auto in = test::random_values<int32_t>(
              rng, size_t(g.W) * g.H * g.C, kind == 2 ? INT32_MIN : -300, kind == 2 ? INT32_MAX : 300,
              kind == 1 ? 0.99 : 0.1);
          const std::vector<int64_t> in64(in.begin(), in.end());
          auto input = tensor(TensorType::int32, Shape{uint32_t(g.W), uint32_t(g.H), uint32_t(g.C)}, in);
          const size_t count = size_t(g.Kx) * g.Ky * g.C * (k.depthwise ? 1 : g.F);
          auto w = test::random_values<int8_t>(rng, count, -128, 127);
          auto weights = k.depthwise ? tensor(TensorType::int8,
                                              Shape{uint32_t(g.Kx), uint32_t(g.Ky), uint32_t(g.C)}, w)
                                     : test::weights4(w, g.Kx, g.Ky, g.C, g.F,
                                                      k.pointwise ? Layout::ColMajor : Layout::RowMajor);
          for (int call = 0; call < 3; ++call) {
            if (call == 2) {  // rewritten in place, as Variables::set does (same byte order)
              w = test::random_values<int8_t>(rng, count, -128, 127);
              std::copy(w.begin(), w.end(), weights->data<int8_t>());
            }
            EXPECT_EQ(values<int32_t>(*k.run(*input, g, *weights, &packs)),
                      reference(in64, g.W, g.H, g.C, w, g.Kx, g.Ky, F, g.sx, g.sy, g.px, g.py, g.OW,
                                g.OH))
                << k.name << " kind " << kind << " isa " << int(isa) << " call " << call
                << " channels " << g.C;
          }
        }
      });
    }
  }
}

// Several threads share one PackedWeights while their calls alternate
// between two weight tensors, so that kept layouts are replaced while other
// calls still use them: every result stays that of its own weights.
TEST(PackedWeights, SharedAcrossThreadsWhileReplaced) {
  const Geometry g{8, 8, 16, 32, 3, 3, 1, 1, 1, 1, 8, 8};
  std::mt19937 rng(5);
  const auto in = test::random_values<int32_t>(rng, size_t(g.W) * g.H * g.C, -50, 50);
  auto input = tensor(TensorType::int32, Shape{uint32_t(g.W), uint32_t(g.H), uint32_t(g.C)}, in);
  const std::vector<int64_t> in64(in.begin(), in.end());
  std::vector<std::shared_ptr<Dense>> weights;
  std::vector<std::vector<int32_t>> expected;
  for (int i = 0; i < 2; ++i) {
    const auto w = test::random_values<int8_t>(rng, size_t(g.Kx) * g.Ky * g.C * g.F, -128, 127);
    weights.push_back(test::weights4(w, g.Kx, g.Ky, g.C, g.F, Layout::RowMajor));
    expected.push_back(
        reference(in64, g.W, g.H, g.C, w, g.Kx, g.Ky, g.F, g.sx, g.sy, g.px, g.py, g.OW, g.OH));
  }
  ops::PackedWeights packs;
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < 40; ++call) {
        const int which = (call + t) % 2;
        const auto out = ops::conv2d_v2(*input, g.sx, g.sy, g.px, g.py, g.OW, g.OH,
                                        *weights[which], 32, &packs);
        wrong[t] += values<int32_t>(*out) != expected[which];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace lumeq
