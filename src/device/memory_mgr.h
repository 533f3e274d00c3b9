#pragma once

#include <cstdint>

namespace lumeq {

// The scratch memory of a device, handed out by device address.
class MemoryMgr {
 public:
  virtual ~MemoryMgr() = default;
  // `size` bytes at a multiple of `alignment`; reports its own failures.
  virtual uint32_t alloc(uint32_t size, uint32_t alignment) = 0;
};

}  // namespace lumeq
