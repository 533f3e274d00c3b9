// The program of one mapped layer: NP tracks of configuration blocks, plus
// the filters of an FNP2 kept in device memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mapping/hw_ident.h"
#include "mapping/hw_version.h"
#include "program/dma_target.h"

namespace lumeq {
namespace program {

// One stream of 32-bit words the configuration DMA sends into the mesh:
// configuration blocks one after the other, never more than kMaxWords.
struct NpTrack {
  static constexpr uint32_t kMaxWords = 0xFFFF;

  std::vector<uint32_t> words;

  // Appends one block: header, payload and, for an XL block, zero padding to
  // a multiple of 16 words. Returns false, leaving the track unchanged, when
  // the block needs XL and `allow_xl` is false or when it does not fit in the
  // track. `size_in_header` false records a size of 0 in the header.
  bool append(const hw::Ident& ident, dma::Target target, uint16_t address, const std::vector<uint32_t>& payload,
              bool allow_xl, bool size_in_header);
};

// Filter words of an FNP2, without configuration header.
struct Fnp2FiltersTrack {
  hw::Ident ident;
  std::vector<uint32_t> words;
};

class Record {
 public:
  explicit Record(const HwVersion& hw_version) : hw_version(hw_version) {}
  virtual ~Record() = default;

  // Records one block, on the last track when `append_to_last` allows it and
  // the block fits there, else on a new track (alone when it needs XL).
  // Throws std::runtime_error "Error generating NP program." for a block
  // that fits no track.
  void add_np_track(const hw::Ident& ident, dma::Target target, uint16_t address, const std::vector<uint32_t>& words,
                    bool size_in_header, bool append_to_last);
  // Replaces the FNP2 filters track with a copy of `words`.
  void add_fnp2_filters_track(const hw::Ident& ident, const std::vector<uint32_t>& words);

  std::vector<NpTrack> tracks;
  std::unique_ptr<Fnp2FiltersTrack> fnp2_filters_track;
  HwVersion hw_version;
};

std::unique_ptr<Record> new_record(const HwVersion& hw_version);

// What a recorder returns for a learning layer. Members are destroyed in
// reverse order: weights, then the registers off, then on.
struct LearnRecordsPtr {
  std::unique_ptr<Record> registers_learning_on;   // registers, learning enabled
  std::unique_ptr<Record> registers_learning_off;  // registers, learning disabled
  std::unique_ptr<Record> weights;                 // FNP2 filters track or one FnpMemory block
  uint32_t fnp_sram_words = 0;
};

}  // namespace program
}  // namespace lumeq
