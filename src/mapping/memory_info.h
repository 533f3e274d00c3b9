#pragma once

#include <cstdint>

namespace lumeq {

// The memory a layer needs on one component. Default-constructed all zero.
struct MemoryInfo {
  uint32_t input_size = 0;       // bytes
  uint32_t weight_size = 0;      // bytes
  uint32_t external_size = 0;    // bytes
  uint32_t stsram_32b_size = 0;  // Wisp only: 32-bit words
  uint32_t fsram_64b_size = 0;   // Wisp only: 64-bit words
  uint32_t tsram_51b_size = 0;   // Wisp only: 51-bit words
  uint32_t evsram_32b_size = 0;  // Wisp only: 32-bit words

  bool operator==(const MemoryInfo& o) const {
    return input_size == o.input_size && weight_size == o.weight_size && external_size == o.external_size &&
           stsram_32b_size == o.stsram_32b_size && fsram_64b_size == o.fsram_64b_size &&
           tsram_51b_size == o.tsram_51b_size && evsram_32b_size == o.evsram_32b_size;
  }
  bool operator!=(const MemoryInfo& o) const { return !(*this == o); }
};

}  // namespace lumeq
