// Reads the configuration blocks of a program record back, track by track,
// for the recorder tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/config_header.h"
#include "program/program_record.h"

namespace lumeq {
namespace v2_test {

struct RecordedBlock {
  uint32_t header0;  // ident and target
  uint16_t address;
  std::vector<uint32_t> payload;
};

using testing::header0;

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
