#pragma once

#include <cstdint>
#include <string>

namespace lumeq {
namespace hw {

// The role a hardware component plays.
enum class Type : uint32_t {
  None = 0,
  HRC = 1,             // input convolution block
  CNP1 = 2,            // convolution NP
  CNP2 = 3,            // convolution NP, second kind
  FNP2 = 4,            // fully connected NP with external memory
  FNP3 = 5,            // fully connected NP with internal memory
  SKIP_DMA_STORE = 6,  // skip-connection DMA, store side
  TNP_B = 7,           // buffered temporal NP
  TNP_R = 8,           // recurrent temporal NP
  SKIP_DMA_LOAD = 9,   // skip-connection DMA, load side
  DMA = 10,
};

// The enumerator's name, "Unknown" for any other value.
std::string to_string(Type type);

}  // namespace hw
}  // namespace lumeq
