// Device memory: one bump allocator per device over the driver's scratch
// window. Freed memory comes back only from the top; no hole is reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace lumeq {

class MemoryMgr {
 public:
  MemoryMgr(uint32_t base, uint32_t size);

  // `size` bytes at a multiple of `alignment` (a multiple of 4). Panics
  // "Invalid memory alignment ..." or "Out of memory ..." and then changes
  // nothing.
  uint32_t alloc(size_t size, uint32_t alignment);
  // Panics "Cannot free address %x" with no block held, "Address %x not
  // found: cannot free" for an address alloc did not return.
  void free(uint32_t address);
  // (bytes in use, high-water bytes) counted from the window's base.
  std::pair<uint32_t, uint32_t> report() const;
  // The high-water mark falls back to the current use.
  void reset_top_usage();
  // Forgets every block; keeps the high-water mark.
  void reset();

 private:
  struct Block {
    uint32_t address;
    size_t size;
  };

  // Kept in 64 bits: a window may end exactly at 2^32.
  uint64_t base_;
  uint64_t top_;
  uint64_t high_water_;
  uint64_t end_;
  std::vector<Block> blocks_;
};

// A block taken for a set-up of several steps: it goes back to the window
// when the guard goes out of scope, unless the set-up kept it. A step that
// fails later then leaves nothing behind that no owner records, which would
// pin the window below it (the allocator reclaims only at its top).
class ScratchBlock {
 public:
  ScratchBlock(MemoryMgr* memory, uint32_t address) : memory_(memory), address_(address) {}
  ~ScratchBlock();
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;

  uint32_t address() const { return address_; }
  // The block now has an owner that frees it; returns its address.
  uint32_t keep();

 private:
  MemoryMgr* memory_;
  uint32_t address_;
};

}  // namespace lumeq
