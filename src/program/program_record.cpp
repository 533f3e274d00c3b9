/*
 * Builds the configuration tracks of one layer's record. NpTrack::append lays a block into a track
 * as a two-word header, the payload and, for an XL block, zero padding. Record::add_np_track
 * chooses the track: it first tries the last track, or a new one, with XL refused, and on failure
 * retries on an empty track with XL allowed. add_fnp2_filters_track keeps filter words apart from
 * the NP tracks.
 */
#include "program/program_record.h"

#include <stdexcept>

#include "program/dma_config_ops.h"

namespace lumeq {
namespace program {

namespace {

constexpr uint32_t kHeaderWords = 2;
constexpr uint32_t kXlUnitWords = 16;

}  // namespace

bool NpTrack::append(const hw::Ident& ident, dma::Target target, uint16_t address,
                     const std::vector<uint32_t>& payload, bool allow_xl, bool size_in_header) {
  const uint64_t payload_words = payload.size();
  uint64_t block_words = payload_words;
  // XL is needed only when the payload is longer than dma::kMaxPlainBlockWords.
  const bool xl = payload_words > dma::kMaxPlainBlockWords;
  if (xl) {
    if (!allow_xl) {
      return false;
    }
    // Rounds up to a multiple of 16 words: a 70-word payload gives an 80-word block, and the 10
    // extra words are zero-filled below.
    block_words = (payload_words + kXlUnitWords - 1) / kXlUnitWords * kXlUnitWords;
  }
  // Checked before anything is written, so a refused block leaves the track unchanged. The header
  // and the rounded block must fit within kMaxWords.
  if (words.size() + kHeaderWords + block_words > kMaxWords) {
    return false;
  }
  const size_t header_at = words.size();
  words.resize(header_at + kHeaderWords);
  dma::format_config_header(&words[header_at], ident, target,
                            size_in_header ? static_cast<uint32_t>(block_words) : 0, address, xl);
  words.insert(words.end(), payload.begin(), payload.end());
  words.resize(words.size() + (block_words - payload_words), 0);
  return true;
}

void Record::add_np_track(const hw::Ident& ident, dma::Target target, uint16_t address,
                          const std::vector<uint32_t>& words, bool size_in_header, bool append_to_last) {
  // Without `append_to_last`, or with no track yet, the block starts on a fresh empty track.
  const bool on_last = append_to_last && !tracks.empty();
  if (!on_last) {
    tracks.emplace_back();
  }
  if (tracks.back().append(ident, target, address, words, false, size_in_header)) {
    return;
  }
  // A block needing XL, or one that does not fit behind earlier blocks,
  // starts a track of its own.
  if (on_last) {
    tracks.emplace_back();
  }
  // This attempt always targets an empty track: the one created above, or the one created just
  // now. It fails only when the header plus the rounded block exceed kMaxWords.
  if (!tracks.back().append(ident, target, address, words, true, size_in_header)) {
    throw std::runtime_error("Error generating NP program.");
  }
}

void Record::add_fnp2_filters_track(const hw::Ident& ident, const std::vector<uint32_t>& words) {
  fnp2_filters_track = std::make_unique<Fnp2FiltersTrack>(Fnp2FiltersTrack{ident, words});
}

std::unique_ptr<Record> new_record(const HwVersion& hw_version) {
  return std::make_unique<Record>(hw_version);
}

}  // namespace program
}  // namespace lumeq
