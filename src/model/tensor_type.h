#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace lumeq {

// Element type of a tensor. Narrow types (int4 ... bit) are not packed: every
// element takes one byte and the type only tells the intended value range.
enum class TensorType : int32_t {
  int32 = 0,
  float32 = 1,
  uint8 = 2,
  int16 = 3,
  int8 = 4,
  int4 = 5,
  int2 = 6,
  uint4 = 7,
  uint2 = 8,
  bit = 9,
  uint16 = 10,
};

// Bytes one element of `type` takes in storage; panics "Unsupported Tensor
// type" for a value that is not a type.
size_t bytes_per_element(TensorType type);

// True when elements of `type` are stored as the C++ type T.
template <typename T>
constexpr bool is_stored_as(TensorType type) {
  switch (type) {
    case TensorType::int32: return std::is_same<T, int32_t>::value;
    case TensorType::float32: return std::is_same<T, float>::value;
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2: return std::is_same<T, uint8_t>::value;
    case TensorType::int16: return std::is_same<T, int16_t>::value;
    case TensorType::int8:
    case TensorType::int4:
    case TensorType::int2:
    case TensorType::bit: return std::is_same<T, int8_t>::value;
    case TensorType::uint16: return std::is_same<T, uint16_t>::value;
  }
  return false;
}

}  // namespace lumeq
