/*
 * Tests the channel-alignment conversions. It covers shape padding so that a row of channels fills
 * whole 32-bit words at a given element width, and trimming back to a requested channel count. It
 * also covers the tensor conversions that zero-pad rows or drop their trailing channels. Inputs
 * are filled with distinct bytes so that each copied position can be traced, and conversions with
 * nothing to change must return the same tensor object.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "device/channel_alignment.h"
#include "device/dma_events.h"

namespace lumeq {
namespace {

using test::expect_error;

std::unique_ptr<Dense> counting(TensorType type, const Shape& shape) {
  auto dense = Dense::create(type, shape, Dense::Layout::RowMajor);
  char* bytes = dense->buffer()->data();
  // Values start at 1 so that no filled byte is zero, which keeps padding zeros distinguishable;
  // the char cast wraps past 255.
  for (size_t i = 0; i < dense->buffer()->size(); ++i) bytes[i] = static_cast<char>(i + 1);
  return dense;
}

TEST(ChannelAlignment, Shapes) {
  struct Case {
    Shape shape;
    unsigned long width;
    Shape aligned;
  };
  // Only the last dimension grows, to a whole number of 4-byte words: 10 one-byte channels pad to
  // 12, while {2,3,5} at width 2 is 10 bytes, padded to 12 bytes, so 6 channels; shapes of rank
  // below three stay as they are.
  const Case cases[] = {
      {Shape{1, 1, 10}, 1, Shape{1, 1, 12}}, {Shape{1, 1, 10}, 2, Shape{1, 1, 10}},
      {Shape{1, 1, 10}, 4, Shape{1, 1, 10}}, {Shape{2, 3, 5}, 2, Shape{2, 3, 6}},
      {Shape{2, 3, 8}, 1, Shape{2, 3, 8}},   {Shape{2, 3}, 1, Shape{2, 3}},
      {Shape{7}, 1, Shape{7}},
  };
  for (const Case& c : cases) EXPECT_EQ(conversion::get_aligned_shape(c.shape, c.width), c.aligned) << c.shape.to_string();

  EXPECT_EQ(conversion::get_unaligned_shape(Shape{1, 1, 12}, 10), Shape({1, 1, 10}));
  EXPECT_EQ(conversion::get_unaligned_shape(Shape{1, 1, 12}, 12), Shape({1, 1, 12}));
  // Asking for more channels than the shape has leaves it unchanged, while 0 is rejected.
  EXPECT_EQ(conversion::get_unaligned_shape(Shape{1, 1, 12}, 14), Shape({1, 1, 12}));
  expect_error<std::runtime_error>([] { conversion::get_unaligned_shape(Shape{1, 1, 12}, 0); },
                                   "Cannot have a shape with a dimension set to 0");
}

TEST(ChannelAlignment, WidenedRowsEndInZeros) {
  const auto input = counting(TensorType::uint8, Shape{2, 2, 3});
  const auto aligned = conversion::align_channels_to_32b(input.get());
  ASSERT_EQ(aligned->dimensions(), Shape({2, 2, 4}));
  const uint8_t* out = aligned->data<uint8_t>();
  for (int row = 0; row < 4; ++row) {
    // Output rows have a stride of 4 and input rows a stride of 3, so row 1, channel 0 holds input
    // byte 3, valued 4.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out[row * 4 + c], row * 3 + c + 1);
    EXPECT_EQ(out[row * 4 + 3], 0);
  }
  const auto already = counting(TensorType::uint8, Shape{2, 2, 4});
  EXPECT_EQ(conversion::align_channels_to_32b(already.get()).get(), already.get());
  const auto words = counting(TensorType::int32, Shape{2, 2, 3});
  // Each int32 channel already fills a word, so the input comes back untouched.
  EXPECT_EQ(conversion::align_channels_to_32b(words.get()).get(), words.get());
}

TEST(ChannelAlignment, TrimmedRowsKeepTheirFirstChannels) {
  auto input = counting(TensorType::int8, Shape{2, 2, 4});
  const auto trimmed = conversion::unaligned_channels_from_32b(std::move(input), 3);
  ASSERT_EQ(trimmed->dimensions(), Shape({2, 2, 3}));
  const auto* out = static_cast<const Dense&>(*trimmed).data<int8_t>();
  for (int row = 0; row < 4; ++row)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out[row * 3 + c], row * 4 + c + 1);

  auto words = counting(TensorType::int32, Shape{2, 2, 3});
  const Tensor* words_ptr = words.get();
  EXPECT_EQ(conversion::unaligned_channels_from_32b(std::move(words), 1).get(), words_ptr);
  auto exact = counting(TensorType::uint8, Shape{1, 1, 4});
  const Tensor* exact_ptr = exact.get();
  EXPECT_EQ(conversion::unaligned_channels_from_32b(std::move(exact), 4).get(), exact_ptr);

  // A null input and an event tensor are refused with the same message.
  expect_error<std::runtime_error>([] { conversion::unaligned_channels_from_32b(nullptr, 3); },
                                   "Input must be a Dense tensor.");
  expect_error<std::runtime_error>(
      [] { conversion::unaligned_channels_from_32b(std::make_unique<DmaCnpEvents>(Shape{1, 1, 4}, std::vector<uint32_t>{}), 3); },
      "Input must be a Dense tensor.");
}

}  // namespace
}  // namespace lumeq
