#pragma once

#include <cstdint>

namespace lumeq {
namespace hw {

// The family of hardware components a layer can run on.
enum class BasicType : uint32_t {
  None = 0,   // host-side layers: input data, quantizer, dequantizer
  HRC = 1,    // input convolutions
  CNP = 2,    // convolutions
  FNP = 3,    // fully connected layers
  Merge = 4,  // add, concatenate
  TNP_B = 5,  // buffered temporal convolutions
  TNP_R = 6,  // recurrent layers and their post-processing
  DMA = 7,    // DMA engines; no layer class answers for it
};

}  // namespace hw
}  // namespace lumeq
