/*
 * Tests ops::fifo_op and ops::depthwise_like_conv. fifo_op shifts a frame into a four-dimensional
 * int8 or uint8 buffer along its third dimension, so the buffer holds the most recent frames,
 * oldest first. depthwise_like_conv sums int32 frames times int8 weights per position and channel
 * over that dimension, saturating to a bit width after every addition. Each op gets hand-traced
 * cases and refusals of operands it cannot use. The convolution is also compared with a
 * running-saturation reference on random shapes.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/ops/fifo.h"
#include "ops_test_util.h"

namespace lumeq {
namespace {

using namespace test;

TEST(OpsFifo, KeepsTheLastFramesInArrivalOrder) {
  // two positions (1, 2), two channels; frame f holds f*10 + position*2 + channel
  auto frame = [](int8_t f) { return i8({1, 2, 2}, {int8_t(f * 10), int8_t(f * 10 + 1), int8_t(f * 10 + 2), int8_t(f * 10 + 3)}); };
  // The buffer has depth 3 and four frames are pushed, so frame 1 falls out. Position 1 then reads
  // 22, 23, 32, 33, 42, 43: frames 2, 3, 4 with both channels each.
  const auto fifo = Dense::create(TensorType::int8, {1, 2, 3, 2}, Dense::Layout::RowMajor);
  for (int8_t f = 1; f <= 4; ++f) ops::fifo_op(fifo.get(), *frame(f));
  EXPECT_EQ(values<int8_t>(*fifo), (std::vector<int8_t>{20, 21, 30, 31, 40, 41, 22, 23, 32, 33, 42, 43}));

  // With depth one only the latest frame stays, so 7 is replaced by 200.
  const auto single = Dense::create(TensorType::uint8, {1, 1, 1, 1}, Dense::Layout::RowMajor);
  for (uint8_t f : {7, 200}) ops::fifo_op<uint8_t>(single.get(), *u8({1, 1, 1}, {f}));
  EXPECT_EQ(values<uint8_t>(*single), std::vector<uint8_t>{200});
}

TEST(OpsFifo, Refusals) {
  const auto int32_fifo = Dense::create(TensorType::int32, {1, 1, 2, 1}, Dense::Layout::RowMajor);
  // An int32 buffer is refused even though its shape fits the frame.
  expect_message([&] { ops::fifo_op(int32_fifo.get(), *i32({1, 1, 1}, {1})); }, "Unexpected FIFO type.");
  const auto fifo = Dense::create(TensorType::int8, {2, 1, 2, 3}, Dense::Layout::RowMajor);
  // A uint8 frame pushed into an int8 buffer fails in the typed read of the frame.
  expect_message([&] { ops::fifo_op(fifo.get(), *u8({2, 1, 3}, std::vector<uint8_t>(6))); }, "Wrong requested type a for a tensor of type uint8.");
  // The frame's first and last dimensions must match the buffer's; 1 against 2 and 2 against 3 are
  // refused.
  EXPECT_THROW(ops::fifo_op(fifo.get(), *i8({1, 1, 3}, {1, 2, 3})), std::invalid_argument);
  EXPECT_THROW(ops::fifo_op(fifo.get(), *i8({2, 1, 2}, {1, 2, 3, 4})), std::invalid_argument);
  // A null buffer is refused, and so are a view created over outside storage and a ColMajor
  // buffer.
  EXPECT_THROW(ops::fifo_op(nullptr, *i8({2, 1, 3}, std::vector<int8_t>(6))), std::invalid_argument);
  const std::vector<int8_t> storage(12);
  const auto view = Dense::create_view(reinterpret_cast<const char*>(storage.data()), TensorType::int8,
                                       {2, 1, 2, 3}, Dense::Layout::RowMajor);
  EXPECT_THROW(ops::fifo_op(view.get(), *i8({2, 1, 3}, std::vector<int8_t>(6))), std::invalid_argument);
  const auto col = Dense::create(TensorType::int8, {2, 1, 2, 3}, Dense::Layout::ColMajor);
  EXPECT_THROW(ops::fifo_op(col.get(), *i8({2, 1, 3}, std::vector<int8_t>(6))), std::invalid_argument);
}

TEST(OpsFifo, DepthwiseLikeConvSaturatesAtEveryStep) {
  struct Case {
    const char* name;
    std::vector<int32_t> frames;
    std::vector<int8_t> weights;
    int32_t expected;
  };
  // At 8 bits, 100+100 saturates to 127. In the running case, 200*-1 first saturates to -128, then
  // -128 + 100 gives -28 rather than the unsaturated -100. The plain sum is 3*2 + 4*-1 = 2.
  const Case cases[] = {
      {"second step saturates", {100, 100}, {1, 1}, 127},
      {"running saturation", {200, -100}, {-1, -1}, -28},
      {"plain sum", {3, 4}, {2, -1}, 2},
  };
  for (const Case& c : cases) {
    // Frames lie along the third dimension, and the output keeps one value per position and
    // channel, here shape (1, 1, 1).
    const auto out = ops::depthwise_like_conv(*i32({1, 1, 2, 1}, c.frames), *i8({1, 1, 2, 1}, c.weights), 8);
    EXPECT_EQ(out->dimensions(), (Shape{1, 1, 1})) << c.name;
    EXPECT_EQ(values<int32_t>(*out), std::vector<int32_t>{c.expected}) << c.name;
  }
  const auto in = i32({1, 1, 2, 2}, {1, 2, 3, 4});
  // Refused: weights of depth 1 for two frames, weights of one channel for two, a
  // three-dimensional input, and a bit width of 40.
  EXPECT_THROW(ops::depthwise_like_conv(*in, *i8({1, 1, 1, 2}, {1, 1}), 8), std::invalid_argument);
  EXPECT_THROW(ops::depthwise_like_conv(*in, *i8({1, 1, 2, 1}, {1, 1}), 8), std::invalid_argument);
  EXPECT_THROW(ops::depthwise_like_conv(*i32({1, 2, 2}, {1, 2, 3, 4}), *i8({1, 1, 2, 2}, {1, 1, 1, 1}), 8),
               std::invalid_argument);
  EXPECT_THROW(ops::depthwise_like_conv(*in, *i8({1, 1, 2, 2}, {1, 1, 1, 1}), 40), std::invalid_argument);
}

TEST(OpsFifo, DepthwiseLikeConvMatchesReference) {
  Random rng(51);
  for (int round = 0; round < 200; ++round) {
    const uint32_t h = uint32_t(rng.between(1, 3)), w = uint32_t(rng.between(1, 3));
    const uint32_t f = uint32_t(rng.between(1, 4)), c = uint32_t(rng.between(1, 4));
    const auto x = rng.fill<int32_t>(size_t{h} * w * f * c, INT32_MIN, INT32_MAX);
    const auto k = rng.fill<int8_t>(size_t{f} * c, -128, 127);
    const int bits = static_cast<int>(rng.between(1, 32));
    const auto out = values<int32_t>(*ops::depthwise_like_conv(*i32({h, w, f, c}, x), *i8({1, 1, f, c}, k), bits));
    for (uint32_t p = 0; p < h * w; ++p)
      for (uint32_t ch = 0; ch < c; ++ch) {
        int64_t acc = 0;
        // The sum is saturated after each step, not once at the end. The input is read as
        // positions by frames by channels, and the weights as frames by channels.
        for (uint32_t s = 0; s < f; ++s) acc = sat(wide{acc} + wide{x[(p * f + s) * c + ch]} * k[s * c + ch], bits);
        ASSERT_EQ(out[p * c + ch], acc);
      }
  }
}

}  // namespace
}  // namespace lumeq
