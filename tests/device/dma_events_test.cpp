/*
 * Checks the CNP, HRC and FNP event views over raw 32-bit words: how many whole events a buffer
 * holds, how each kind decodes coordinates and values, how out-of-range events are refused, and
 * that events compare equal to the dense tensor they describe. Each view is built from a shape and
 * a word vector, and is read through the iterator from begin(), whose end() and next() drive every
 * walk.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/expect_error.h"
#include "device/dense_fixture.h"
#include "device/dma_events.h"
#include "model/dense.h"

namespace lumeq {
namespace {

using test::expect_error;

// A CNP event (x, y, f, value) as its two words.
std::vector<uint32_t> cnp_event(uint32_t x, uint32_t y, uint32_t f, uint32_t value) {
  // Packs the low 16 bits as x or f and the high 16 bits as y or value; cnp_event(3, 5, 7, 42)
  // gives {327683, 2752519}.
  return {x | y << 16, f | value << 16};
}

using device_test::dense_u8;

TEST(DmaEvents, SizeCountsWholeEventsOnly) {
  // Five words make two two-word events, and the trailing 7 is a partial event that size() and the
  // walk both skip.
  DmaCnpEvents events(Shape{8, 8, 16}, {0, 1 << 16, 1, 2 << 16, 7});
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(events.type(), TensorType::uint8);
  // The buffer still holds all five words, 5 * 4 = 20 bytes, partial event included.
  EXPECT_EQ(events.buffer()->size(), 20u);
  int visited = 0;
  for (auto it = events.begin(); !it->end(); it->next()) ++visited;
  EXPECT_EQ(visited, 2);

  DmaFnpEvents empty(Shape{4}, {});
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.begin()->end());
}

TEST(DmaEvents, CoordinatesValuesAndIndicesOfEachKind) {
  const std::vector<uint32_t> words = cnp_event(3, 5, 7, 42);
  DmaCnpEvents cnp(Shape{8, 8, 16}, words);
  auto it = cnp.begin();
  EXPECT_EQ(it->coords(), std::vector<uint32_t>({3, 5, 7}));
  EXPECT_EQ(static_cast<uint8_t>(*it->bytes()), 42);
  // With strides {128, 16, 1}, (3, 5, 7) maps to 3 * 128 + 5 * 16 + 7 = 471; with no strides the
  // result is 0.
  EXPECT_EQ(it->unravel({128, 16, 1}), 471u);
  EXPECT_EQ(it->unravel({}), 0u);

  DmaHrcEvents hrc(Shape{8, 8, 16}, words);
  // HRC reads the same two words with x and y swapped.
  EXPECT_EQ(hrc.begin()->coords(), std::vector<uint32_t>({5, 3, 7}));
  EXPECT_EQ(hrc.begin()->unravel({128, 16, 1}), 5u * 128 + 3 * 16 + 7);

  // The first FNP word is the filter index 9 and the second carries the value, whose upper bits
  // the byte view drops: 0x105 reads as 5.
  DmaFnpEvents fnp(Shape{1, 1, 16}, {9, 0x105u | 1u << 31});
  auto f = fnp.begin();
  EXPECT_EQ(f->coords(), std::vector<uint32_t>({0, 0, 9}));
  EXPECT_EQ(static_cast<uint8_t>(*f->bytes()), 5) << "only the activation's low byte is seen";
  EXPECT_EQ(f->unravel({16, 16, 1}), 9u);
}

TEST(DmaEvents, OutOfRangeEventsAreRefused) {
  // The filter coordinate is checked against the shape's element count minus one, 2 * 3 * 4 - 1 =
  // 23, not against the 4 channels.
  DmaFnpEvents last(Shape{2, 3, 4}, {23, 1});
  EXPECT_EQ(last.begin()->coords()[2], 23u);
  DmaFnpEvents past(Shape{2, 3, 4}, {24, 1});
  // Construction does not check the event; the error comes on the first coords() or unravel().
  expect_error<std::runtime_error>([&] { past.begin()->coords(); }, "FNP: filter coordinate 24 exceeds maximum value 23.");
  expect_error<std::runtime_error>([&] { past.begin()->unravel({12, 4, 1}); },
                                   "FNP: filter coordinate 24 exceeds maximum value 23.");

  // x = 8 equals the first dimension, so it is one past the last valid index.
  DmaCnpEvents cnp(Shape{8, 8, 16}, cnp_event(8, 1, 2, 1));
  const std::string cnp_message = "CNP: coordinates (8, 1, 2) are out-of-range: Shape is (8, 8, 16)";
  expect_error<std::runtime_error>([&] { cnp.begin()->coords(); }, cnp_message);
  expect_error<std::runtime_error>([&] { cnp.begin()->unravel({128, 16, 1}); }, cnp_message);

  DmaHrcEvents hrc(Shape{4, 4, 3}, cnp_event(1, 4, 0, 1));
  // The HRC message lists the coordinates already swapped, so y = 4 shows first and is out of
  // range against 4.
  expect_error<std::runtime_error>([&] { hrc.begin()->coords(); },
                                   "HRC: coordinates (4, 1, 0) are out-of-range: Shape is (4, 4, 3)");

  // 65536 * 65536 * 2 does not fit in 32 bits, and begin() is what refuses it.
  DmaCnpEvents huge(Shape{65536, 65536, 2}, {});
  expect_error<std::runtime_error>([&] { huge.begin(); },
                                   "Tensor shape size 8589934592 exceeds maximum shape size (4294967295)");
}

TEST(DmaEvents, EqualToTheDenseTensorTheyDescribe) {
  std::vector<uint32_t> words = cnp_event(0, 1, 2, 9);
  const std::vector<uint32_t> second = cnp_event(2, 0, 1, 4);
  words.insert(words.end(), second.begin(), second.end());
  const Shape shape{3, 2, 3};
  DmaCnpEvents cnp(shape, words);
  // The row-major index of (x, y, f) in shape (3, 2, 3) is x * 6 + y * 3 + f, so the events land
  // at 5 and 13.
  const auto row_major = dense_u8(shape, {{0 * 6 + 1 * 3 + 2, 9}, {2 * 6 + 0 * 3 + 1, 4}});
  EXPECT_TRUE(*Dense::from_sparse(cnp, Dense::Layout::RowMajor) == *row_major);
  EXPECT_TRUE(cnp == *row_major);
  // A dense tensor that lacks the second event must compare unequal.
  EXPECT_FALSE(cnp == *dense_u8(shape, {{5, 9}}));

  // FNP events name a channel of a (1, 1, n) tensor.
  DmaFnpEvents fnp(Shape{1, 1, 6}, {4, 1u << 31 | 17});
  EXPECT_TRUE(fnp == *dense_u8(Shape{1, 1, 6}, {{4, 17}}));
}

}  // namespace
}  // namespace lumeq
