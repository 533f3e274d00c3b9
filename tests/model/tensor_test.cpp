/*
 * Tests tensor element types, shapes and dense tensors: type names and byte sizes, the 1 to 4 rank
 * range, the 2^32 - 1 element cap, and row- and column-major strides. They also cover the
 * factories (zero-filled, for-overwrite, views, copies, reshaped views), split, reshape, equality
 * and type checks, and conversion from the `EventList` sparse fixture. Failures are compared by
 * exact message text through `error_of`, so a changed message breaks these tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/dense.h"
#include "model/sparse_fixture.h"

namespace {

using lumeq::Dense;
using lumeq::Shape;
using lumeq::Tensor;
using lumeq::TensorType;
using Layout = Dense::Layout;

// Returns the `what()` text of any `std::exception` that `f` throws, or "no exception" otherwise.
// A missing throw therefore shows up as a string mismatch rather than an escaped exception.
// Exceptions not derived from `std::exception` still propagate.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// Fills 0, 1, ..., n-1, so each byte's value equals its index, which the slice and copy checks
// below rely on.
std::vector<int8_t> iota_bytes(size_t n) {
  std::vector<int8_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(TensorType, NamesAndSizes) {
  struct Row {
    TensorType type;
    const char* name;
    size_t bytes;
  } rows[] = {{TensorType::int32, "int32", 4}, {TensorType::float32, "float32", 4},
              {TensorType::uint8, "uint8", 1}, {TensorType::int16, "int16", 2},
              {TensorType::int8, "int8", 1},   {TensorType::int4, "int4", 1},
              {TensorType::int2, "int2", 1},   {TensorType::uint4, "uint4", 1},
              {TensorType::uint2, "uint2", 1}, {TensorType::bit, "bit", 1},
              {TensorType::uint16, "uint16", 2}};
  // The sub-byte types (int4, int2, uint4, uint2, bit) each report one byte per element.
  for (const auto& row : rows) {
    EXPECT_STREQ(Tensor::type_name(row.type), row.name);
    EXPECT_EQ(lumeq::bytes_per_element(row.type), row.bytes) << row.name;
  }
  // A value cast outside the listed types is named "unknown" by `type_name`, while `Dense::create`
  // refuses it outright.
  EXPECT_STREQ(Tensor::type_name(static_cast<TensorType>(11)), "unknown");
  EXPECT_EQ(error_of([] { Dense::create(static_cast<TensorType>(11), {2}, Layout::RowMajor); }),
            "Unsupported Tensor type");
}

TEST(Shape, RefusesBadDimensions) {
  EXPECT_EQ(error_of([] { Shape({1, 2, 3, 4, 5}); }), "Shape number of dimensions must be in range [1, 4]");
  EXPECT_EQ(error_of([] { Shape(std::vector<uint32_t>{}); }), "Shape number of dimensions must be in range [1, 4]");
  EXPECT_EQ(error_of([] { Shape({3, 0}); }), "Cannot have a shape with a dimension set to 0");
  // A default `Shape` counts one element, yet `Dense::copy` refuses it as empty.
  EXPECT_EQ(Shape().num_elements(), 1u);
  EXPECT_EQ(Shape({2, 3}), Shape({2, 3}));
  EXPECT_NE(Shape({2, 3}), Shape({3, 2}));
  // Shapes compare by their dimension lists, not their element counts: a trailing 1 makes them
  // differ.
  EXPECT_NE(Shape({2, 3}), Shape({2, 3, 1}));
}

// Element counts up to 2^32 - 1; beyond, the message shows the true count,
// or 2^64 - 1 for a count past 64 bits.
TEST(Shape, ElementCountLimit) {
  // 65535 * 65537 = 4294967295 = 2^32 - 1, the largest count accepted.
  EXPECT_EQ(Shape({65535, 65537}).num_elements(), 4294967295u);
  EXPECT_EQ(Shape({4294967295u, 1, 1, 1}).num_elements(), 4294967295u);
  // The limit is checked in `num_elements`, not the constructor: 65536 * 65536 = 2^32 is one past
  // it.
  EXPECT_EQ(error_of([] { Shape({65536, 65536}).num_elements(); }),
            "Tensor shape size 4294967296 exceeds maximum shape size (4294967295)");
  // Both products pass 2^64 (4294967295^2 * 2, and 65536^4 = 2^64), so the message shows
  // 18446744073709551615.
  EXPECT_EQ(error_of([] { Shape({4294967295u, 4294967295u, 2}).num_elements(); }),
            "Tensor shape size 18446744073709551615 exceeds maximum shape size (4294967295)");
  EXPECT_EQ(error_of([] { Shape({65536, 65536, 65536, 65536}).num_elements(); }),
            "Tensor shape size 18446744073709551615 exceeds maximum shape size (4294967295)");
}

TEST(Dense, Strides) {
  // Row-major strides are products of the later dimensions (3*4 = 12, then 4, then 1);
  // column-major strides are products of the earlier ones (1, 2, 2*3 = 6).
  EXPECT_EQ(Dense::eval_strides({2, 3, 4}, Layout::RowMajor), (std::vector<uint32_t>{12, 4, 1}));
  EXPECT_EQ(Dense::eval_strides({2, 3, 4}, Layout::ColMajor), (std::vector<uint32_t>{1, 2, 6}));
  // The running products are checked against 2^32 - 1. Column-major reaches 65536 * 65536 =
  // 4294967296, while row-major reaches 65536 * 65536 * 2 = 8589934592, so the two layouts report
  // different values.
  EXPECT_EQ(error_of([] { Dense::eval_strides({65536, 65536, 2}, Layout::ColMajor); }),
            "Stride of dimension 1 out of range (4294967296/4294967295)");
  EXPECT_EQ(error_of([] { Dense::eval_strides({65536, 65536, 2}, Layout::RowMajor); }),
            "Stride of dimension 2 out of range (8589934592/4294967295)");
}

TEST(Dense, CreateIsZeroFilled) {
  // Both factories zero-fill: 6 int16 elements take 12 bytes, all checked as 0.
  const std::shared_ptr<Dense> made[] = {Dense::create(TensorType::int16, {2, 3}, Layout::RowMajor),
                                         Dense::shared(TensorType::int16, {2, 3}, Layout::RowMajor)};
  for (const std::shared_ptr<Dense>& t : made) {
    EXPECT_EQ(t->size(), 6u);
    EXPECT_EQ(t->strides(), (std::vector<uint32_t>{3, 1}));
    ASSERT_EQ(t->buffer()->size(), 12u);
    EXPECT_EQ(std::vector<char>(t->buffer()->data(), t->buffer()->data() + 12), std::vector<char>(12, 0));
  }
  EXPECT_EQ(Dense::create(TensorType::int16, {2, 3}, Layout::ColMajor)->strides(),
            (std::vector<uint32_t>{1, 2}));
  // For-overwrite storage is only sized, not cleared, so just size and strides are checked: 4 * 5
  // int32 = 80 bytes.
  const auto shared = Dense::shared_for_overwrite(TensorType::int32, {4, 5}, Layout::ColMajor);
  EXPECT_EQ(shared->buffer()->size(), 80u);
  EXPECT_EQ(shared->strides(), (std::vector<uint32_t>{1, 4}));
}

// One stride at a time, read from the shape, follows a reshape too.
TEST(Dense, StrideOfOneDimension) {
  struct Case {
    Layout layout;
    std::vector<uint64_t> strides;           // of (2, 3, 4)
    std::vector<uint64_t> reshaped_strides;  // of (6, 4)
  };
  // After reshaping to (6, 4), row-major strides are (4, 1) and column-major strides are (1, 6).
  for (const Case& c : {Case{Layout::RowMajor, {12, 4, 1}, {4, 1}}, Case{Layout::ColMajor, {1, 2, 6}, {1, 6}}}) {
    const auto t = Dense::shared(TensorType::int8, {2, 3, 4}, c.layout);
    for (size_t d = 0; d < 3; ++d) {
      EXPECT_EQ(t->stride(d), c.strides[d]) << "dimension " << d;
    }
    // A dimension index equal to the rank is already out of range.
    EXPECT_EQ(error_of([&] { t->stride(3); }), "Dimension 3 out of range for a tensor of 3");
    t->reshape({6, 4});
    EXPECT_EQ((std::vector<uint64_t>{t->stride(0), t->stride(1)}), c.reshaped_strides);
  }
}

// Strides are made when first asked for: every thread asking at once gets
// the same ones.
TEST(Dense, StridesAskedForByManyThreadsAtOnce) {
  // A fresh tensor each round means the strides are not yet made, so every thread races to make
  // them. Equal addresses show that one vector is returned by reference to all threads.
  for (int round = 0; round < 20; ++round) {
    const auto t = Dense::shared(TensorType::int8, {2, 3, 4}, Layout::RowMajor);
    std::vector<const std::vector<uint32_t>*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = &t->strides(); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto* strides : seen) {
      EXPECT_EQ(strides, seen[0]);
    }
    EXPECT_EQ(*seen[0], (std::vector<uint32_t>{12, 4, 1}));
  }
}

TEST(Dense, EveryFactoryRefusesTooManyElements) {
  // Every factory checks the element count before any size or data check: the views and the copy
  // get a 1-byte source yet still report the shape error, not a size mismatch.
  const char* expected = "Tensor shape size 4294967296 exceeds maximum shape size (4294967295)";
  const char byte = 0;
  EXPECT_EQ(error_of([] { Dense::create(TensorType::int8, {65536, 65536}, Layout::RowMajor); }), expected);
  EXPECT_EQ(error_of([&] { Dense::create_view(&byte, TensorType::int8, {65536, 65536}, Layout::RowMajor); }),
            expected);
  EXPECT_EQ(error_of([] { Dense::shared(TensorType::int8, {65536, 65536}, Layout::RowMajor); }), expected);
  EXPECT_EQ(error_of([] { Dense::shared_for_overwrite(TensorType::int8, {65536, 65536}, Layout::RowMajor); }),
            expected);
  EXPECT_EQ(error_of([&] { Dense::shared_view(&byte, TensorType::int8, {65536, 65536}, Layout::RowMajor); }),
            expected);
  EXPECT_EQ(error_of([&] { Dense::copy(&byte, 1, TensorType::int8, {65536, 65536}, Layout::RowMajor); }),
            expected);
}

TEST(Dense, CopyChecksTheByteCount) {
  const std::vector<char> bytes(64);
  struct Row {
    size_t size;
    TensorType type;
    Shape shape;
    const char* message;
  } rows[] = {
      {23, TensorType::int8, {2, 3, 4}, "Size mismatch for tensor of shape (2,3,4), expected 24 but got 23 bytes."},
      {8, TensorType::int32, {5}, "Size mismatch for tensor of shape (5), expected 20 but got 8 bytes."},
      {5, TensorType::uint8, {2, 3}, "Size mismatch for tensor of shape (2,...,3), expected 6 but got 5 bytes."},
      {5, TensorType::uint8, {2, 3, 1, 7}, "Size mismatch for tensor of shape (2,...,7), expected 42 but got 5 bytes."},
      {5, TensorType::uint8, Shape(), "Error in tensor shape, it can't be empty."},
  };
  // The expected byte count is elements times bytes per element, for example 5 int32 elements = 20
  // bytes.
  for (const auto& row : rows) {
    EXPECT_EQ(error_of([&] { Dense::copy(bytes.data(), row.size, row.type, row.shape, Layout::RowMajor); }),
              row.message);
  }
  const auto values = iota_bytes(6);
  // `copy` takes the 6 bytes into its own buffer; by `iota_bytes`, element 5 holds 5.
  auto t = Dense::copy(reinterpret_cast<const char*>(values.data()), 6, TensorType::int8, {2, 3}, Layout::RowMajor);
  EXPECT_EQ(t->data<int8_t>()[5], 5);
}

TEST(Dense, ViewBorrowsReadOnly) {
  auto values = iota_bytes(6);
  const char* raw = reinterpret_cast<const char*>(values.data());
  {
    auto view = Dense::create_view(raw, TensorType::int8, {2, 3}, Layout::RowMajor);
    // Through a non-const tensor a view's buffer data is null, so nothing can be written through
    // it. The const access returns the borrowed pointer, and later changes to the source show
    // through it.
    EXPECT_EQ(view->buffer()->data(), nullptr);
    EXPECT_EQ(static_cast<const Dense&>(*view).buffer()->data(), raw);
    values[1] = 42;
    EXPECT_EQ(static_cast<const Dense&>(*view).data<int8_t>()[1], 42);
  }
  EXPECT_EQ(values[5], 5);  // the view left the memory alone
}

TEST(Dense, ReshapedViewKeepsItsSource) {
  const auto values = iota_bytes(6);
  std::shared_ptr<const Dense> source =
      Dense::copy(reinterpret_cast<const char*>(values.data()), 6, TensorType::int8, {2, 3}, Layout::RowMajor);
  const char* bytes = source->buffer()->data();
  // The reshaped view shares ownership of `source`, so resetting `source` leaves the bytes alive
  // at the same address.
  const auto view = Dense::shared_reshaped(source, {1, 6});
  source.reset();  // the view holds it
  EXPECT_EQ(view->dimensions(), Shape({1, 6}));
  EXPECT_EQ(view->strides(), (std::vector<uint32_t>{6, 1}));
  EXPECT_EQ(view->buffer()->data(), bytes);
  EXPECT_EQ(view->buffer()->size(), 6u);
  EXPECT_EQ(view->data<int8_t>()[5], 5);
  // 5 elements cannot hold the 6 the view has, so the reshape is refused.
  EXPECT_EQ(error_of([&] { Dense::shared_reshaped(view, {5}); }), "Cannot reshape with incompatible shape");
}

TEST(Dense, SplitAlongTheOutermostDimension) {
  const auto values = iota_bytes(24);
  auto row = Dense::copy(reinterpret_cast<const char*>(values.data()), 24, TensorType::int8, {4, 2, 3},
                         Layout::RowMajor);
  // A row-major (4, 2, 3) tensor splits on its first dimension into 4 views of (2, 3). Slice i
  // starts 6 * i bytes into the source, since each holds 6 int8 values.
  auto slices = Dense::split(*row);
  ASSERT_EQ(slices.size(), 4u);
  for (size_t i = 0; i < slices.size(); ++i) {
    EXPECT_EQ(slices[i]->dimensions(), Shape({2, 3}));
    EXPECT_EQ(static_cast<const Dense&>(*slices[i]).buffer()->data(), row->buffer()->data() + 6 * i);
  }
  auto col = Dense::create(TensorType::int8, {4, 2, 3}, Layout::ColMajor);
  // A column-major tensor splits on its last dimension instead: 3 slices of (4, 2), each keeping
  // the column-major layout.
  auto col_slices = Dense::split(*col);
  ASSERT_EQ(col_slices.size(), 3u);
  EXPECT_EQ(col_slices[0]->dimensions(), Shape({4, 2}));
  EXPECT_EQ(col_slices[2]->layout(), Layout::ColMajor);
  EXPECT_EQ(error_of([] { Dense::split(*Dense::create(TensorType::int8, {7}, Layout::RowMajor)); }),
            "Cannot split a one-dimension tensor");
}

TEST(Dense, ReshapeKeepsBytes) {
  auto t = Dense::create(TensorType::int8, {2, 6}, Layout::RowMajor);
  t->data<int8_t>()[7] = 9;
  // `before` is a reference taken before the reshape; it then reads (4, 1), so reshape updates the
  // same stride vector in place rather than replacing it.
  const std::vector<uint32_t>& before = t->strides();
  t->reshape({3, 4});
  EXPECT_EQ(t->dimensions(), Shape({3, 4}));
  EXPECT_EQ(t->strides(), (std::vector<uint32_t>{4, 1}));
  EXPECT_EQ(before, (std::vector<uint32_t>{4, 1}));  // still valid, and current
  EXPECT_EQ(t->data<int8_t>()[7], 9);
  // 25 elements against 12 is refused, and the failed reshape leaves the dimensions as they were.
  EXPECT_EQ(error_of([&] { t->reshape({5, 5}); }), "Cannot reshape with incompatible shape");
  EXPECT_EQ(t->dimensions(), Shape({3, 4}));
  t->reshape({12});
  EXPECT_EQ(t->strides(), (std::vector<uint32_t>{1}));
}

TEST(Dense, Equality) {
  const auto values = iota_bytes(6);
  const char* raw = reinterpret_cast<const char*>(values.data());
  auto a = Dense::copy(raw, 6, TensorType::int8, {2, 3}, Layout::RowMajor);
  EXPECT_TRUE(*a == *Dense::copy(raw, 6, TensorType::int8, {2, 3}, Layout::RowMajor));
  // The same bytes under another layout, shape or type each compare unequal.
  EXPECT_FALSE(*a == *Dense::copy(raw, 6, TensorType::int8, {2, 3}, Layout::ColMajor));
  EXPECT_FALSE(*a == *Dense::copy(raw, 6, TensorType::int8, {3, 2}, Layout::RowMajor));
  EXPECT_FALSE(*a == *Dense::copy(raw, 6, TensorType::uint8, {2, 3}, Layout::RowMajor));
  auto b = Dense::copy(raw, 6, TensorType::int8, {2, 3}, Layout::RowMajor);
  b->data<int8_t>()[5] = 0;
  EXPECT_FALSE(*a == *b);
}

TEST(Dense, CheckTypeNamesBothTypes) {
  auto t = Dense::create(TensorType::int8, {2}, Layout::RowMajor);
  // Only the fixed prefix and the tensor's own type name are checked; the requested type's name is
  // left unchecked.
  const std::string message = error_of([&] { t->check_type<float>(); });
  EXPECT_EQ(message.rfind("Wrong requested type ", 0), 0u) << message;
  EXPECT_NE(message.find(" for a tensor of type int8."), std::string::npos) << message;
  EXPECT_NO_THROW(t->check_type<int8_t>());
  // `bit` accepts `int8_t` and `uint4` accepts `uint8_t`: these sub-byte types are read through a
  // one-byte type.
  EXPECT_NO_THROW(Dense::create(TensorType::bit, {2}, Layout::RowMajor)->check_type<int8_t>());
  EXPECT_NO_THROW(Dense::create(TensorType::uint4, {2}, Layout::RowMajor)->check_type<uint8_t>());
}

TEST(Sparse, ConvertsAndComparesWithDense) {
  // The two (0, 1) events land on the same row-major index, 0*3 + 1 = 1, and the later one, 7,
  // overwrites the earlier; (1, 2) lands on 1*3 + 2 = 5, giving {0, 7, 0, 0, 0, -3}.
  EventList events({2, 3}, {{{0, 1}, 5}, {{1, 2}, -3}, {{0, 1}, 7}});  // the later event wins
  auto row = Dense::from_sparse(events, Layout::RowMajor);
  EXPECT_EQ(std::vector<int8_t>(row->data<int8_t>(), row->data<int8_t>() + 6),
            (std::vector<int8_t>{0, 7, 0, 0, 0, -3}));
  // `ensure_dense` converts a sparse tensor to a row-major dense one, passes null through as null,
  // and `as_sparse` of a dense tensor gives null.
  auto dense = Tensor::ensure_dense(std::make_shared<EventList>(events));
  ASSERT_TRUE(dense);
  EXPECT_EQ(dense->layout(), Layout::RowMajor);
  EXPECT_TRUE(*dense == events);
  EXPECT_TRUE(events == *dense);
  // Equality goes by the resulting values, so an event list without the overwritten (0, 1) event
  // still matches, while dropping the (0, 1) event entirely does not.
  EXPECT_TRUE(events == EventList({2, 3}, {{{1, 2}, -3}, {{0, 1}, 7}}));
  EXPECT_FALSE(events == EventList({2, 3}, {{{1, 2}, -3}}));
  EXPECT_EQ(Tensor::ensure_dense(nullptr), nullptr);
  EXPECT_EQ(Tensor::as_sparse(dense), nullptr);
}

TEST(Sparse, EventOutsideTheShapeIsRefused) {
  // Column 3 is past a dimension of size 3, and a single coordinate does not match rank 2; both
  // throw `std::runtime_error`.
  EventList outside({2, 3}, {{{0, 3}, 1}});
  EXPECT_THROW(Dense::from_sparse(outside, Layout::RowMajor), std::runtime_error);
  EventList wrong_rank({2, 3}, {{{0}, 1}});
  EXPECT_THROW(Dense::from_sparse(wrong_rank, Layout::RowMajor), std::runtime_error);
}

}  // namespace
