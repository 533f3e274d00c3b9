#pragma once

#include <cstdint>

#include "mapping/hw_version.h"

namespace lumeq {

// SRAM sizes of a mesh's neural processors. The first two fields serve v1 and
// v2 (each shared by a pair of NPs); the four word counts serve the Wisp
// edition's TNP-R memories.
struct SramSize {
  uint32_t input_bytes = 0;      // shared input packet SRAM, bytes
  uint32_t weight_bytes = 0;     // shared filter SRAM, bytes
  uint32_t stsram_32b_size = 0;  // STSRAM, 32-bit words
  uint32_t fsram_64b_size = 0;   // FSRAM, 64-bit words
  uint32_t tsram_51b_size = 0;   // TSRAM, 51-bit words
  uint32_t evsram_32b_size = 0;  // EVSRAM, 32-bit words

  // The sizes of the given IP generation; all zero for `none` or an unknown one.
  static SramSize for_ip(IpVersion version);

  bool operator==(const SramSize& o) const {
    return input_bytes == o.input_bytes && weight_bytes == o.weight_bytes &&
           stsram_32b_size == o.stsram_32b_size && fsram_64b_size == o.fsram_64b_size &&
           tsram_51b_size == o.tsram_51b_size && evsram_32b_size == o.evsram_32b_size;
  }
  bool operator!=(const SramSize& o) const { return !(*this == o); }
};

constexpr SramSize SramSize_v1{43008, 44800, 0, 0, 0, 0};
constexpr SramSize SramSize_v2{65536, 51200, 0, 0, 0, 0};
constexpr SramSize SramSize_wisp{0, 0, 448, 8192, 892, 256};

}  // namespace lumeq
