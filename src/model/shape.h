#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace lumeq {

// The dimensions of a tensor: one to four non-zero dimensions stored inline.
// A default-constructed Shape has no dimension (and an element count of 1).
class Shape {
 public:
  static constexpr size_t kMaxDims = 4;
  static constexpr uint64_t kMaxElements = 4294967295ULL;

  Shape() = default;
  Shape(std::initializer_list<uint32_t> dims);
  explicit Shape(const std::vector<uint32_t>& dims);

  // Number of dimensions in use.
  size_t size() const { return static_cast<size_t>(count_); }
  bool empty() const { return count_ == 0; }
  uint32_t operator[](size_t i) const { return dims_[i]; }
  uint32_t back() const { return dims_[count_ - 1]; }
  const uint32_t* begin() const { return dims_.data(); }
  const uint32_t* end() const { return dims_.data() + count_; }
  std::vector<uint32_t> to_vector() const { return {begin(), end()}; }

  // Product of the dimensions, at most kMaxElements ("Tensor shape size ...
  // exceeds maximum shape size" otherwise).
  uint64_t num_elements() const;

  // "(2, 3, 4)": for messages.
  std::string to_string() const;

  bool operator==(const Shape& other) const;
  bool operator!=(const Shape& other) const { return !(*this == other); }

 private:
  void assign(const uint32_t* dims, size_t count);

  std::array<uint32_t, kMaxDims> dims_{};
  uint64_t count_ = 0;
};

}  // namespace lumeq
