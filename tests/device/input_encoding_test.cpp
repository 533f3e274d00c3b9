/*
 * Converts dense uint8 tensors and CNP events into DMA event words for the CNP or FNP engine, and
 * checks the refusals at field limits and for unsupported types or shapes. As the expected words
 * show, a CNP event is two words, x | y << 16 then f | value << 16, sorted by x, y, then f. An FNP
 * event is an index, then the value with bit 31 set. Only non-zero elements become events. The as_
 * queries return the same object or null, while to_dense builds a new row-major tensor.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "device/dense_fixture.h"
#include "device/dma_events_ops.h"
#include "device/program_fixture.h"
#include "model/dense.h"

namespace lumeq {
namespace {

using test::expect_error;

constexpr uint32_t kPolarity = 1u << 31;

using device_test::dense_u8;

std::vector<uint32_t> words_of(const DmaEvents& events) {
  return events.buffer()->words();
}

TEST(InputEncoding, EventWordsOfDenseInputs) {
  struct Case {
    const char* name;
    Shape shape;
    // Non-zero elements as (row-major buffer index, value) pairs.
    std::vector<std::pair<uint64_t, uint8_t>> values;
    bool fnp;
    std::vector<uint32_t> words;
  };
  const Case cases[] = {
      {"all-zero CNP", Shape{4, 5, 6}, {}, false, {4 | 5 << 16, 6 | 1 << 16}},
      {"all-zero 1D FNP", Shape{10}, {}, true, {10, 1 | kPolarity}},
      {"all-zero 3D FNP", Shape{2, 3, 4}, {}, true, {32, 1 | kPolarity}},
      {"one value FNP", Shape{1, 1, 8}, {{5, 7}}, true, {5, 7 | kPolarity}},
      {"one value CNP", Shape{1, 1, 8}, {{5, 7}}, false, {0, 5 | 7 << 16}},
      {"buffer order FNP", Shape{2, 3, 2}, {{3, 1}}, true, {3, 1 | kPolarity}},
      {"sorted by x, y, f", Shape{2, 2, 2}, {{7, 2}, {2, 3}}, false, {1 << 16, 3 << 16, 1 | 1 << 16, 1 | 2 << 16}},
      {"only non-zero written", Shape{4097, 1, 1}, {{0, 5}}, false, {0, 5 << 16}},
  };
  for (const Case& c : cases) {
    const auto dense = dense_u8(c.shape, c.values);
    const auto events = to_dma_events(*dense, c.fnp);
    EXPECT_EQ(words_of(*events), c.words) << c.name;
    EXPECT_EQ(events->dimensions(), c.shape) << c.name;
    EXPECT_EQ(dynamic_cast<const DmaFnpEvents*>(events.get()) != nullptr, c.fnp) << c.name;
  }
}

TEST(InputEncoding, SparseInputsFollowTheirEvents) {
  // A single CNP event at (0, 1, 1) of a (2, 3, 2) tensor: FNP index in
  // column-major order 0 + 1*2 + 1*6.
  const DmaCnpEvents cnp(Shape{2, 3, 2}, {1u << 16, 1 | 9 << 16});
  // Converting a CNP event to FNP gives the column-major index of its coordinates, 8. A dense
  // input at the same position, row-major index 3, keeps its buffer index 3 instead.
  EXPECT_EQ(words_of(*to_dma_events(cnp, true)), std::vector<uint32_t>({8, 9 | kPolarity}));
  // Asking for CNP output leaves CNP words unchanged.
  EXPECT_EQ(words_of(*to_dma_events(cnp, false)), std::vector<uint32_t>({1u << 16, 1 | 9 << 16}));
  // On a (1, 1, n) shape the channel is the index.
  const DmaCnpEvents flat(Shape{1, 1, 10}, {0, 6 | 3 << 16});
  EXPECT_EQ(words_of(*to_dma_events(flat, true)), std::vector<uint32_t>({6, 3 | kPolarity}));
  // Round trip of a dense input through CNP events.
  const auto dense = dense_u8(Shape{3, 2, 4}, {{1, 5}, {10, 200}, {23, 1}});
  // A dense tensor compares equal to its own CNP events.
  EXPECT_TRUE(*to_dma_events(*dense, false) == *dense);
}

TEST(InputEncoding, RefusedInputs) {
  std::string overflow12 = "Attempted to write value 4096 into a 12-bit field, which will cause an overflow.";
  // The element at x 4096 needs 13 bits.
  expect_error<std::runtime_error>([&] { to_dma_events(*dense_u8(Shape{4097, 1, 1}, {{4096, 1}}), false); },
                                   overflow12);
  expect_error<std::runtime_error>(
      [&] { to_dma_events(*dense_u8(Shape{1, 1, 300000}, {{299999, 1}}), true); },
      "Attempted to write value 299999 into a 18-bit field, which will cause an overflow.");
  auto floats = Dense::create(TensorType::float32, Shape{2, 2, 2}, Dense::Layout::RowMajor);
  EXPECT_THROW(to_dma_events(*floats, false), std::runtime_error);

  device_test::ProgramPlan plan;
  plan.inputs_type = fb::IoType_FnpEvents;
  const device_test::Program program(plan);
  expect_error<std::runtime_error>([&] { conversion::to_sparse(*dense_u8(Shape{2, 2}, {}), program.info); },
                                   "Sparse can only be 1D or 3D");
  // A 1D dense input to an FNP-events program gives index 2 with value 8.
  const auto events = conversion::to_sparse(*dense_u8(Shape{4}, {{2, 8}}), program.info);
  EXPECT_EQ(words_of(*events), std::vector<uint32_t>({2, 8 | kPolarity}));
}

TEST(InputEncoding, ConversionQueries) {
  const auto dense = dense_u8(Shape{2, 2, 1}, {{3, 4}});
  // Its single event at (1, 1, 0) with value 4 matches dense row-major index 3, so to_dense gives
  // back the same values.
  const DmaHrcEvents hrc(Shape{2, 2, 1}, {1 | 1 << 16, 4 << 16});
  EXPECT_EQ(conversion::as_sparse(hrc), &hrc);
  EXPECT_EQ(conversion::as_sparse(*dense), nullptr);
  EXPECT_EQ(conversion::as_dense(*dense), dense.get());
  EXPECT_EQ(conversion::as_dense(hrc), nullptr);
  const auto back = conversion::to_dense(hrc);
  EXPECT_EQ(back->layout(), Dense::Layout::RowMajor);
  EXPECT_TRUE(*back == *dense);
}

}  // namespace
}  // namespace lumeq
