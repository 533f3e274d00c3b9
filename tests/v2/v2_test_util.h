// Helpers of the v2 back-end tests: components placed on the mesh, word
// fields, and the messages the writers report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "program/program_test_util.h"
#include "mapping/hw_component.h"
#include "model/dense.h"

namespace lumeq {
namespace v2_test {

using program_test::overflow_message;
using test::expect_error;

inline std::string signed_message(int value, int bits) {
  return std::to_string(value) + " cannot fit in a " + std::to_string(bits) + " bits signed integer.";
}

// Bits first..first+width-1 of a word.
inline uint32_t bits(uint32_t word, uint32_t first, uint32_t width) {
  return (word >> first) & (width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u);
}

// A component without split part (skip DMAs, endpoints).
inline hw::Component at(uint8_t col, uint8_t row, uint8_t id, hw::Type type = hw::Type::CNP2, uint8_t channel = 0) {
  return hw::Component(type, hw::Ident(col, row, id, channel));
}

// An NP computing `filters` filters from `start` over the given input part.
inline hw::Component np(uint8_t col, uint8_t row, uint8_t id, uint32_t start = 0, uint32_t filters = 1,
                        NpSpace input = NpSpace(0, 0, Shape{1, 1, 1}), hw::Type type = hw::Type::CNP2) {
  return hw::Component(type, hw::Ident(col, row, id), hw::NpPart{start, filters, input, input, true});
}

// A dense tensor of the given type and row-major shape holding `values`.
template <typename T>
std::shared_ptr<Dense> tensor(TensorType type, const Shape& shape, const std::vector<T>& values) {
  auto t = Dense::create(type, shape, Dense::Layout::RowMajor);
  T* data = t->template data<T>();
  for (size_t i = 0; i < values.size(); ++i) {
    data[i] = values[i];
  }
  return std::shared_ptr<Dense>(std::move(t));
}

}  // namespace v2_test
}  // namespace lumeq
