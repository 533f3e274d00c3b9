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

#include "engine/ops/pair_conv.h"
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

// A 4-D logical (a, b, c, d) weight tensor stored RowMajor as (a, b, c, d) or
// ColMajor as (d, c, b, a): the same logical element at (i, j, k, l).
inline std::shared_ptr<Dense> weights4(const std::vector<int8_t>& logical, uint32_t a, uint32_t b,
                                       uint32_t c, uint32_t d, Dense::Layout layout) {
  if (layout == Dense::Layout::RowMajor) return tensor(TensorType::int8, Shape{a, b, c, d}, logical);
  auto t = Dense::create(TensorType::int8, Shape{d, c, b, a}, layout);
  int8_t* dst = t->data<int8_t>();
  const auto& s = t->strides();
  for (uint32_t i = 0; i < a; ++i)
    for (uint32_t j = 0; j < b; ++j)
      for (uint32_t k = 0; k < c; ++k)
        for (uint32_t l = 0; l < d; ++l)
          dst[l * s[0] + k * s[1] + j * s[2] + i * s[3]] = logical[((i * b + j) * c + k) * d + l];
  return t;
}

template <class T>
std::vector<T> random_values(std::mt19937& rng, size_t count, int64_t lo, int64_t hi,
                             double zero_fraction = 0.0) {
  std::uniform_int_distribution<int64_t> dist(lo, hi);
  std::bernoulli_distribution zero(zero_fraction);
  std::vector<T> v(count);
  for (auto& x : v) x = zero(rng) ? T(0) : static_cast<T>(dist(rng));
  return v;
}

inline const char* isa_name(ops::pair_conv::Isa isa) {
  using ops::pair_conv::Isa;
  switch (isa) {
    case Isa::scalar: return "scalar";
    case Isa::avx2: return "AVX2";
    case Isa::avx512_vnni: return "AVX-512 VNNI";
    case Isa::amx: return "AMX tiles";
  }
  return "unknown";
}

// The engine's instruction-set paths that a processor with `features` runs,
// and those it lacks.
struct IsaSplit {
  std::vector<ops::pair_conv::Isa> runs, lacks;
};
inline IsaSplit split_isas(const ops::pair_conv::CpuFeatures& features) {
  using ops::pair_conv::Isa;
  IsaSplit split;
  for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512_vnni, Isa::amx}) {
    (ops::pair_conv::choose_isa(features, isa) == isa ? split.runs : split.lacks).push_back(isa);
  }
  return split;
}

inline std::string isa_list(const std::vector<ops::pair_conv::Isa>& isas) {
  std::string text;
  for (const auto isa : isas) text += (text.empty() ? "" : ", ") + std::string(isa_name(isa));
  return text;
}

// Marks the running test skipped when `split` lacks a path, naming it and
// the paths that ran; once per test, however often the test asks.
inline void report_untested_isas(const IsaSplit& split) {
  if (split.lacks.empty()) return;
  if (const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
    const ::testing::TestResult& result = *test->result();
    for (int i = 0; i < result.total_part_count(); ++i) {
      if (result.GetTestPartResult(i).skipped()) return;
    }
  }
  GTEST_SKIP() << "this processor lacks " << isa_list(split.lacks) << ": those paths went untested (ran "
               << isa_list(split.runs) << ")";
}

// Runs `body` once per vector width of the convolution engine this machine
// has. The tiles, which the engine leaves off by default, are among them
// where the processor has them; the cap is restored afterwards. A width the
// processor lacks marks the test skipped, naming it, once the others have
// run: a run that passes still shows which paths it never reached.
template <class Body>
void for_each_isa(Body body) {
  static const IsaSplit here = split_isas(ops::pair_conv::detect_cpu_features());
  const ops::pair_conv::Isa restored = ops::pair_conv::isa_limit();
  for (const auto isa : here.runs) {
    ops::pair_conv::set_isa_limit(isa);
    body(isa);
  }
  ops::pair_conv::set_isa_limit(restored);
  report_untested_isas(here);
}

}  // namespace test
}  // namespace lumeq
