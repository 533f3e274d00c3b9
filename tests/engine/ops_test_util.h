// Small helpers for the kernel tests: tensors from value lists, values back
// out, seeded random shapes and values, and exact reference arithmetic.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "model/dense.h"

namespace lumeq {
namespace test {

template <typename T>
std::shared_ptr<Dense> tensor(TensorType type, Shape shape, const std::vector<T>& values,
                              Dense::Layout layout = Dense::Layout::RowMajor) {
  return Dense::copy(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T), type,
                     shape, layout);
}

inline std::shared_ptr<Dense> i32(Shape shape, const std::vector<int32_t>& v) {
  return tensor(TensorType::int32, shape, v);
}
inline std::shared_ptr<Dense> i8(Shape shape, const std::vector<int8_t>& v) {
  return tensor(TensorType::int8, shape, v);
}
inline std::shared_ptr<Dense> u8(Shape shape, const std::vector<uint8_t>& v) {
  return tensor(TensorType::uint8, shape, v);
}

template <typename T>
std::vector<T> values(const Dense& t) {
  std::vector<T> out(t.size());
  std::memcpy(out.data(), t.buffer()->data(), out.size() * sizeof(T));
  return out;
}

// Expects `call` to throw std::runtime_error (or a subclass) with `message`.
inline void expect_message(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// Exact reference arithmetic on 128-bit integers.
using wide = __int128;
inline wide pow2(int n) { return wide{1} << n; }
inline int64_t sat(wide v, int bits) {
  const wide lo = -pow2(bits - 1), hi = pow2(bits - 1) - 1;
  return static_cast<int64_t>(v < lo ? lo : (v > hi ? hi : v));
}
inline wide floor_div(wide x, wide d) {
  wide q = x / d;
  return (x % d != 0 && x < 0) ? q - 1 : q;
}
// Two's complement reduction of an exact value to 32 or 64 bits.
inline int64_t wrap_to(wide v, int bits) {
  const wide m = pow2(bits);
  wide r = ((v % m) + m) % m;
  return static_cast<int64_t>(r >= m / 2 ? r - m : r);
}

struct Random {
  std::mt19937_64 gen;
  explicit Random(uint64_t seed) : gen(seed) {}
  int64_t between(int64_t lo, int64_t hi) {  // inclusive
    return std::uniform_int_distribution<int64_t>(lo, hi)(gen);
  }
  // Mostly small values with the extremes of the type mixed in.
  template <typename T>
  std::vector<T> fill(size_t n, int64_t lo, int64_t hi) {
    std::vector<T> v(n);
    for (auto& e : v) {
      const int64_t pick = between(0, 9);
      e = static_cast<T>(pick == 0 ? lo : pick == 1 ? hi : between(lo, hi));
    }
    return v;
  }
  Shape shape3(uint32_t max_dim) {
    return Shape{static_cast<uint32_t>(between(1, max_dim)), static_cast<uint32_t>(between(1, max_dim)),
                 static_cast<uint32_t>(between(1, max_dim))};
  }
};

}  // namespace test
}  // namespace lumeq
