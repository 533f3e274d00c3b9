// Tensor builders and random data for the kernel tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/ops/pair_conv.h"
#include "model/dense.h"

namespace lumeq {
namespace test {

template <class T>
std::shared_ptr<Dense> tensor(TensorType type, const Shape& shape, const std::vector<T>& values,
                              Dense::Layout layout = Dense::Layout::RowMajor) {
  std::shared_ptr<Dense> t = Dense::create(type, shape, layout);
  std::memcpy(t->buffer()->data(), values.data(), sizeof(T) * values.size());
  return t;
}

template <class T>
std::vector<T> values(const Dense& t) {
  const T* p = t.data<T>();
  return std::vector<T>(p, p + t.size());
}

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

// Runs `body` once per vector width of the convolution engine this machine has.
template <class Body>
void for_each_isa(Body body) {
  using ops::pair_conv::Isa;
  for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512_vnni}) {
    ops::pair_conv::set_isa_limit(isa);
    if (ops::pair_conv::active_isa() == isa) body(isa);
  }
  ops::pair_conv::set_isa_limit(Isa::avx512_vnni);
}

}  // namespace test
}  // namespace lumeq
