// HW_DUMP: when the environment variable names a file, every transfer of a
// HostDriver is kept in memory and written to that file at process exit, one
// line per 32-bit word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumeq {

// One recorded transfer.
struct DebugEl {
  uint32_t address;            // device address of the first byte
  std::vector<uint8_t> bytes;  // the bytes read or written, in transfer order
  char kind;                   // 'r' or 'w'
};

// Switches recording on when HW_DUMP is set (once per process): announces the
// file on standard output and registers the dump at exit.
void hw_dump_debug_init();

// Record a transfer when recording is on; safe from several threads.
void debug_read(uint32_t address, const void* data, size_t size);
void debug_write(uint32_t address, const void* data, size_t size);

// The text of the dump file for these transfers: "r 000000a0 0000002a" word
// lines, runs of identical reads folded with "  // * N", the 1 to 3 bytes
// after the last word of a transfer on a line of their own, and an empty line
// after every transfer that ends a run of one.
std::string format_hw_dump(const std::vector<DebugEl>& elements);

}  // namespace lumeq
