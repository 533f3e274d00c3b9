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

// Values of the "padding" parameter.
enum class Padding : int32_t {
  Valid = 0,      // no padding
  Same = 1,       // output = input / stride rounded up, odd padding after
  SameUpper = 2,  // output = input / stride rounded up, padding before
};

}  // namespace lumeq
