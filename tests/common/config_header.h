// Word 0 of a configuration block header, written from the header table for
// the tests' expected blocks: column in bits 31-24, row in 23-16, the one-hot
// NP id in 11-8 (bit 8 for a channel of column 0, row 0), bit 7 for the
// input block, the target's hardware code in 3-0. TNP-R targets (13-15)
// carry neither NP nor input-block bits.
#pragma once

#include <cstdint>

#include "mapping/hw_ident.h"
#include "program/dma_target.h"

namespace lumeq {
namespace testing {

inline uint32_t header0(const hw::Ident& ident, dma::Target target) {
  static const uint32_t codes[16] = {0, 1, 2, 2, 4, 4, 6, 8, 8, 0, 3, 8, 5, 0, 1, 2};
  const auto t = static_cast<uint32_t>(target);
  uint32_t w = codes[t];
  const bool tnp_r = t >= 13;
  if (ident.col != 0 || ident.row != 0 || ident.id != 0) {
    w |= uint32_t{ident.col} << 24 | uint32_t{ident.row} << 16;
    if (!tnp_r) w |= (1u << ident.id) << 8;
  } else if (!tnp_r) {
    w |= ident.channel == 0 ? 0x80u : 0x100u;
  }
  return w;
}

}  // namespace testing
}  // namespace lumeq
