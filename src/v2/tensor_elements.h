// Typed, bounds-checked element reads of a dense tensor for the v2
// formatters: by position in storage order, or by coordinates through the
// tensor's strides.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "model/dense.h"
#include "model/helpers.h"

namespace lumeq {
namespace v2 {

template <typename T>
class ElementReader {
 public:
  // Panics with "Wrong requested type %s for a tensor of type %s." unless
  // the elements are stored as T.
  explicit ElementReader(const Dense& tensor)
      : data_(tensor.data<T>()), count_(tensor.size()), strides_(tensor.strides()) {}

  uint64_t count() const { return count_; }

  // Panics with "Coordinates are out-of-range" past the last element.
  T at_position(uint64_t position) const {
    if (position >= count_) {
      panic("Coordinates are out-of-range");
    }
    return data_[position];
  }

  // The element at the leading coordinates given; the others are 0.
  T at(std::initializer_list<uint32_t> coordinates) const {
    uint64_t position = 0;
    size_t dim = 0;
    for (uint32_t c : coordinates) {
      if (dim >= strides_.size()) {
        panic("Coordinates are out-of-range");
      }
      position += uint64_t{c} * strides_[dim++];
    }
    return at_position(position);
  }

 private:
  const T* data_;
  uint64_t count_;
  std::vector<uint32_t> strides_;
};

}  // namespace v2
}  // namespace lumeq
