// Device copies of host buffers, remembered by the host buffer they mirror.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "device/memory_mgr.h"

namespace lumeq {

class HardwareDriver;

// Whether the device reads `host` directly. No link maps host memory for the
// device, so this is always false and every host buffer is copied.
bool accessible_from_lumeq(const void* host, const HardwareDriver& driver);

class ExternalMemoryMgr {
 public:
  // Capacity of the register-write block arena, in words; fixed so that the
  // address of every word stays valid while it is tracked.
  static constexpr size_t kRegisterBlockWords = 450;

  // Both borrowed; they outlive the manager.
  ExternalMemoryMgr(MemoryMgr* memory, HardwareDriver* driver);

  // Copies `size` bytes of `host` into new device memory and remembers the
  // copy under `host`. Panics "Tracked allocation ID %p already taken".
  uint32_t track_and_put_on_device_if_required(const void* host, size_t size);
  // The device copy of `host`; panics "Tracked allocation ID %p not found".
  uint32_t tracked(const void* host) const;
  // Frees the device copy of `host` (same failure as tracked).
  void release(const void* host);
  // Frees every device copy, from the greatest host address down, and
  // empties the register-block arena.
  void reset();
  // Forgets every device copy without freeing it, for a window that is
  // emptied as a whole, and empties the register-block arena.
  void forget();

  // The arena of three-word register-write blocks of the skip-DMA channels.
  std::vector<uint32_t>& register_blocks() { return register_blocks_; }
  const std::vector<uint32_t>& register_blocks() const { return register_blocks_; }

 private:
  MemoryMgr* memory_;
  HardwareDriver* driver_;
  std::map<const void*, uint32_t> tracked_;
  std::vector<uint32_t> register_blocks_;
};

}  // namespace lumeq
