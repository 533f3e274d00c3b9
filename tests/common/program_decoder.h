// An independent reader of hardware program buffers, for tests only.
//
// It is written from the published layout of a program (size-prefixed
// information part, size-prefixed data part, tracks of configuration blocks
// with their two-word headers) and shares no code with the library's writer
// or reader, so a test that compares what it decodes with what a layer must
// hold checks the writer rather than restating it. Only the schema's
// generated accessors are common to both.
//
// What it offers:
// - decode_program(bytes): the whole buffer, checked for bounds and
//   consistency, as passes of records of tracks of blocks. Tracks are located
//   the way a device loads them, through the spans of the information part,
//   and must be exactly the data part's track vectors.
// - decode_track(words): one track cut into its blocks by the header's size
//   field (a size of 0 makes the block run to the end of the track).
// - Block: the destination read back from header word 0 (column, row, NP id
//   from the one-hot select bits, input-block bit, target code), the address
//   and XL flag from word 1, and the payload words (XL padding included).
// - blocks_of(program): every block of every pass in load order, with its pass.
// Anything malformed throws std::runtime_error naming what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumeq {
namespace decoded {

// Hardware target codes of header word 0, bits 3-0. Several targets share a
// code; the destination tells them apart.
enum TargetCode : uint8_t {
  kCodeWeights0 = 0,  // also HRC SRAM and TNP-R registers
  kCodeWeights1 = 1,  // also TNP-R FSRAM
  kCodeInputShift = 2,  // also TNP-R TSRAM
  kCodeMergeShift = 3,
  kCodeVariables = 4,  // also first-generation thresholds
  kCodeLut = 5,
  kCodeFnpMemory = 6,
  kCodeRegisters = 8,  // NP, HRC and skip-DMA registers
};

struct Block {
  uint32_t header[2] = {0, 0};
  uint8_t column = 0;
  uint8_t row = 0;
  int np_id = -1;            // index of the set NP-select bit (bits 11-8), -1 when none
  bool input_block = false;  // bit 7: the HRC and input block
  uint8_t code = 0;          // bits 3-0
  bool xl = false;           // word 1 bit 31
  uint32_t size_field = 0;   // word 1 bits 29-16, as stored
  uint16_t address = 0;      // word 1 bits 15-0
  std::vector<uint32_t> payload;
};

struct Track {
  std::vector<uint32_t> words;
  std::vector<Block> blocks;
};

struct Position {
  uint8_t column = 0;
  uint8_t row = 0;
  uint8_t id = 0;
};

struct Fnp2Filters {
  Position position;
  std::vector<uint32_t> words;
};

struct Record {
  std::vector<Track> tracks;
  std::optional<Fnp2Filters> fnp2;
};

struct SkipDmaChannel {
  uint8_t column = 0, row = 0, id = 0, channel = 0;
  bool tnp_b = false;
  uint8_t cont_size = 0;
  uint8_t skip_id = 0;
  uint32_t buffer_words = 0;
};

struct Pass {
  std::vector<Record> records;
  std::vector<SkipDmaChannel> stores;
  std::vector<SkipDmaChannel> loads;
};

struct Learning {
  Position position;
  Track registers_on;   // first track of the record with learning enabled
  Track registers_off;  // first track of the record with learning disabled
  Record weights;       // one FNP memory track or the FNP2 filters
};

struct Program {
  std::string version;
  uint8_t device_version[4] = {0, 0, 0, 0};  // vendor, product, major, minor
  std::vector<uint32_t> input_dims;
  std::vector<uint32_t> output_dims;
  uint8_t descriptors_per_pass = 0;
  std::vector<std::pair<uint32_t, uint32_t>> epg_registers;  // offset, value
  std::vector<Pass> passes;
  std::optional<Learning> learning;
  uint32_t dummy_header[2] = {0, 0};
};

Program decode_program(const uint8_t* bytes, size_t length);
Program decode_program(const std::vector<uint8_t>& bytes);
std::vector<Block> decode_track(const std::vector<uint32_t>& words);

struct PlacedBlock {
  size_t pass;
  const Block* block;
};
// Every block of every pass, in the order a device receives them.
std::vector<PlacedBlock> blocks_of(const Program& program);

}  // namespace decoded
}  // namespace lumeq
