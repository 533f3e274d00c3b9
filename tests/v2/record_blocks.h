// Reads the configuration blocks of a program record back, track by track,
// for the recorder tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "program/dma_target.h"
#include "program/program_record.h"

namespace lumeq {
namespace v2_test {

struct RecordedBlock {
  uint32_t header0;  // ident and target
  uint16_t address;
  std::vector<uint32_t> payload;
};

// Header word 0 of a block for `ident` and `target`, from the header table:
// column in bits 31-24, row in 23-16, the one-hot NP id in 11-8 (bit 8 for a
// channel of column 0, row 0), bit 7 for the input block, the target's
// hardware code in 3-0; targets 13-15 carry neither NP nor input-block bits.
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

// The blocks of one track; an XL block's payload keeps its zero padding to
// a multiple of 16 words.
inline std::vector<RecordedBlock> blocks_of(const program::NpTrack& track) {
  std::vector<RecordedBlock> blocks;
  size_t at = 0;
  while (at + 2 <= track.words.size()) {
    const uint32_t w0 = track.words[at];
    const uint32_t w1 = track.words[at + 1];
    const bool xl = (w1 >> 31) != 0;
    const uint32_t size = ((w1 >> 16) & 0x3FFF) * (xl ? 16 : 1);
    const size_t start = at + 2;
    RecordedBlock b{w0, static_cast<uint16_t>(w1 & 0xFFFF), {}};
    b.payload.assign(track.words.begin() + static_cast<long>(std::min(start, track.words.size())),
                     track.words.begin() + static_cast<long>(std::min(start + size, track.words.size())));
    blocks.push_back(b);
    at = start + size;
  }
  return blocks;
}

inline std::vector<std::vector<RecordedBlock>> blocks_of(const program::Record& record) {
  std::vector<std::vector<RecordedBlock>> tracks;
  for (const auto& t : record.tracks) tracks.push_back(blocks_of(t));
  return tracks;
}

}  // namespace v2_test
}  // namespace lumeq
