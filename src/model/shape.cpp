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

uint64_t Shape::num_elements() const {
  unsigned __int128 product = 1;  // four 32-bit factors never wrap 128 bits
  for (uint32_t dim : *this) {
    product *= dim;
  }
  if (product > kMaxElements) {
    const auto shown = product > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(product);
    panic("Tensor shape size %lu exceeds maximum shape size (%u)",
          static_cast<unsigned long>(shown), static_cast<unsigned>(kMaxElements));
  }
  return static_cast<uint64_t>(product);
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
