// Configuration block headers, written from the header table for the tests'
// expected blocks, the program decoder and the simulated board. Word 0:
// column in bits 31-24, row in 23-16, zeros in 15-12, the one-hot NP id in
// 11-8 (bit 8 for a channel of column 0, row 0), bit 7 for the input block,
// zeros in 6-4, the target's hardware code in 3-0; TNP-R targets (13-15)
// carry neither NP nor input-block bits. Word 1: XL in bit 31, zero in 30,
// the size in 29-16, the address in 15-0.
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

// What makes a header unreadable, or null when nothing does.
inline const char* header_fault(uint32_t w0, uint32_t w1) {
  if ((w0 & 0x0000F070u) != 0 || (w1 & 0x40000000u) != 0) return "reserved header bits set";
  const uint32_t select = (w0 >> 8) & 0xFu;
  if ((select & (select - 1)) != 0) return "NP select is not one-hot";
  if ((w0 & 0x80u) != 0 && select != 0) return "header addresses both the input block and an NP";
  return nullptr;
}

}  // namespace testing
}  // namespace lumeq
