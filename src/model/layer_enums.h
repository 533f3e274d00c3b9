#pragma once

#include <cstdint>

namespace lumeq {

// Values of the "activation" parameter.
enum class ActivationType : int32_t {
  NoActivation = 0,
  ReLU = 1,
  LUT = 2,
};

// Values of the "pool_type" parameter.
enum class PoolType : int32_t {
  NoPooling = 0,
  Max = 1,
  Average = 2,
};

// The pooling a "pool_type" value runs, on the CPU as on the hardware of
// either generation: Max and Average pool; any other value names no pooling
// kind, and the layer runs unpooled.
constexpr PoolType pooling_kind(int pool_type) {
  return pool_type == static_cast<int>(PoolType::Max) || pool_type == static_cast<int>(PoolType::Average)
             ? static_cast<PoolType>(pool_type)
             : PoolType::NoPooling;
}

// Values of the "padding" parameter.
enum class Padding : int32_t {
  Valid = 0,      // no padding
  Same = 1,       // output = input / stride rounded up, odd padding after
  SameUpper = 2,  // output = input / stride rounded up, padding before
};

}  // namespace lumeq
