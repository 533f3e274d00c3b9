// Point-to-point routing cases shared by the register tests of both IP
// generations: one NP reads from the NP kSource and writes to the NP
// kDestination. Word 44 bit 0 is the destinations' P2P flag; words 45 and
// 46 carry the single peer's row (bits 0-7), column (bits 8-15) and one-hot
// id (bits 20-23) with P2P, else the peers' column range.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mapping/hw_ident.h"

namespace lumeq {
namespace testing {

const hw::Ident kP2pSource(4, 5, 2);
const hw::Ident kP2pDestination(2, 3, 1);

struct P2pCase {
  bool sources_p2p, destinations_p2p;
  uint32_t w45_low16, w45_id, w46_low16, w46_id;
};

inline std::vector<P2pCase> p2p_cases() {
  return {
      {false, false, 0x0202, 0, 0x0404, 0},
      {false, true, 0x0203, 0x2, 0x0404, 0},
      {true, false, 0x0202, 0, 0x0405, 0x4},
      {true, true, 0x0203, 0x2, 0x0405, 0x4},
  };
}

inline void expect_p2p_words(const std::vector<uint32_t>& regs, const P2pCase& c) {
  auto bits = [](uint32_t word, unsigned first, unsigned width) { return (word >> first) & ((1u << width) - 1); };
  EXPECT_EQ(bits(regs.at(44), 0, 1), c.destinations_p2p ? 1u : 0u);
  EXPECT_EQ(bits(regs.at(45), 0, 16), c.w45_low16);
  EXPECT_EQ(bits(regs.at(45), 20, 4), c.w45_id);
  EXPECT_EQ(bits(regs.at(46), 0, 16), c.w46_low16);
  EXPECT_EQ(bits(regs.at(46), 20, 4), c.w46_id);
}

}  // namespace testing
}  // namespace lumeq
