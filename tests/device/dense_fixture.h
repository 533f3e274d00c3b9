// Small dense tensors for the device tests.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "model/dense.h"

namespace lumeq {
namespace device_test {

// A zero-filled row-major uint8 tensor with the given (position, value) set.
inline std::unique_ptr<Dense> dense_u8(const Shape& shape, const std::vector<std::pair<uint64_t, uint8_t>>& values) {
  auto dense = Dense::create(TensorType::uint8, shape, Dense::Layout::RowMajor);
  for (const auto& v : values) dense->data<uint8_t>()[v.first] = v.second;
  return dense;
}

}  // namespace device_test
}  // namespace lumeq
