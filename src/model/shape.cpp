/*
 * Checks and holds up to four non-zero dimensions inline and computes their element count,
 * panicking on a bad shape. Both constructors go through assign, so a Shape built from dimensions
 * always has one to four of them, each above zero.
 */
#include "model/shape.h"

#include <algorithm>

#include "model/helpers.h"

namespace lumeq {

Shape::Shape(std::initializer_list<uint32_t> dims) { assign(dims.begin(), dims.size()); }

Shape::Shape(const std::vector<uint32_t>& dims) { assign(dims.data(), dims.size()); }

void Shape::assign(const uint32_t* dims, size_t count) {
  if (count < 1 || count > kMaxDims) {
    panic("Shape number of dimensions must be in range [1, 4]");
  }
  for (size_t i = 0; i < count; ++i) {
    if (dims[i] == 0) {
      panic("Cannot have a shape with a dimension set to 0");
    }
    dims_[i] = dims[i];
  }
  count_ = count;
}

// A default Shape has no dimension: the loop runs zero times and the count is 1.
uint64_t Shape::num_elements() const {
  // Every tensor made asks: 64-bit products, the wide ones only past a wrap.
  uint64_t product = 1;
  bool wrapped = false;
  for (uint32_t dim : *this) {
    wrapped |= __builtin_mul_overflow(product, uint64_t{dim}, &product);
  }
  // Example: (65536, 65536, 2) gives 2^33, past kMaxElements. The product is worked out again in
  // 128 bits so the message shows the true size, clamped to UINT64_MAX.
  if (wrapped || product > kMaxElements) {
    unsigned __int128 exact = 1;  // four 32-bit factors never wrap 128 bits
    for (uint32_t dim : *this) {
      exact *= dim;
    }
    const auto shown = exact > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(exact);
    panic("Tensor shape size %lu exceeds maximum shape size (%u)",
          static_cast<unsigned long>(shown), static_cast<unsigned>(kMaxElements));
  }
  return product;
}

std::string Shape::to_string() const {
  std::string text = "(";
  for (size_t i = 0; i < size(); ++i) {
    text += (i ? ", " : "") + std::to_string(dims_[i]);
  }
  return text + ")";
}

bool Shape::operator==(const Shape& other) const {
  return count_ == other.count_ && std::equal(begin(), end(), other.begin());
}

}  // namespace lumeq
