/*
 * Hands out device addresses by bumping top_ up from the window's base and records each block so
 * free can find it. top_ falls only when the freed block ended at the top, and then to the highest
 * end among the blocks left. high_water_ tracks the highest top_ until reset_top_usage.
 * ScratchBlock frees its block on destruction unless keep was called.
 */
#include "device/memory_mgr.h"

#include <algorithm>
#include <exception>

#include "model/helpers.h"

namespace lumeq {

namespace {

constexpr uint32_t kWordBytes = 4;

}  // namespace

MemoryMgr::MemoryMgr(uint32_t base, uint32_t size)
    : base_(base), top_(base), high_water_(base), end_(uint64_t{base} + size) {}

uint32_t MemoryMgr::alloc(size_t size, uint32_t alignment) {
  if (alignment % kWordBytes != 0) {
    panic("Invalid memory alignment (requested %u bytes, but should be a multiple of %u bytes)", alignment,
          kWordBytes);
  }
  // Alignment 0 means word alignment. Example: top_ at 0x1006 with alignment 16 rounds up to
  // 0x1010.
  const uint64_t step = alignment == 0 ? kWordBytes : alignment;
  const uint64_t address = (top_ + step - 1) / step * step;
  // The address itself must be a device address (a window may end at 2^32).
  if (address > end_ || size > end_ - address || address > UINT32_MAX) {
    const auto requested = static_cast<unsigned>(std::min<size_t>(size, UINT32_MAX));
    panic("Out of memory (requested %u bytes, currently using %u bytes, available %u bytes)", requested,
          static_cast<unsigned>(top_ - base_), static_cast<unsigned>(end_ - top_));
  }
  blocks_.push_back({static_cast<uint32_t>(address), size});
  top_ = address + size;
  high_water_ = std::max(high_water_, top_);
  return static_cast<uint32_t>(address);
}

void MemoryMgr::free(uint32_t address) {
  if (blocks_.empty()) panic("Cannot free address %x", address);
  // The search runs newest first, so when two blocks share an address (a zero-size block leaves
  // top_ unchanged) the later one goes.
  auto found = std::find_if(blocks_.rbegin(), blocks_.rend(),
                            [address](const Block& block) { return block.address == address; });
  if (found == blocks_.rend()) panic("Address %x not found: cannot free", address);
  const uint64_t block_end = found->address + uint64_t{found->size};
  blocks_.erase(std::next(found).base());
  // Example: with 16-byte blocks at 0x100 and 0x110, freeing 0x110 drops top_ to 0x110, but
  // freeing 0x100 first leaves top_ at 0x120.
  if (block_end != top_) return;
  top_ = base_;
  for (const Block& block : blocks_) {
    top_ = std::max<uint64_t>(top_, block.address + uint64_t{block.size});
  }
}

std::pair<uint32_t, uint32_t> MemoryMgr::report() const {
  return {static_cast<uint32_t>(top_ - base_), static_cast<uint32_t>(high_water_ - base_)};
}

void MemoryMgr::reset_top_usage() {
  high_water_ = top_;
}

void MemoryMgr::reset() {
  blocks_.clear();
  top_ = base_;
}

ScratchBlock::~ScratchBlock() {
  if (memory_ == nullptr) return;
  try {
    // Errors derived from std::exception stop here rather than leaving the destructor.
    memory_->free(address_);
  } catch (const std::exception&) {
    // Only a caller that freed the block behind the device's back gets here;
    // unprogram empties the window whatever its books say.
  }
}

uint32_t ScratchBlock::keep() {
  memory_ = nullptr;
  return address_;
}

}  // namespace lumeq
