/*
 * Keeps a host-pointer-to-device-address map of host buffers copied into device memory. Later
 * lookups, releases and resets then act on exactly those allocations.
 */
#include "device/external_mem_mgr.h"

#include "drivers/hardware_driver.h"
#include "model/helpers.h"

namespace lumeq {

namespace {

constexpr uint32_t kAlignment = 4;

}  // namespace

bool accessible_from_lumeq(const void* /*host*/, const HardwareDriver& /*driver*/) {
  return false;
}

ExternalMemoryMgr::ExternalMemoryMgr(MemoryMgr* memory, HardwareDriver* driver) : memory_(memory), driver_(driver) {
  // Reserving the fixed capacity keeps word addresses stable while the arena stays within it.
  register_blocks_.reserve(kRegisterBlockWords);
}

uint32_t ExternalMemoryMgr::track_and_put_on_device_if_required(const void* host, size_t size) {
  // A duplicate key panics before any device memory is taken.
  if (tracked_.count(host) != 0) panic("Tracked allocation ID %p already taken", host);
  const uint32_t address = memory_->alloc(size, kAlignment);
  try {
    driver_->write(address, host, size);
  } catch (...) {
    // A failed copy frees its allocation, so the map and the memory manager stay in step.
    memory_->free(address);
    throw;
  }
  tracked_[host] = address;
  return address;
}

uint32_t ExternalMemoryMgr::tracked(const void* host) const {
  const auto found = tracked_.find(host);
  if (found == tracked_.end()) panic("Tracked allocation ID %p not found", host);
  return found->second;
}

void ExternalMemoryMgr::release(const void* host) {
  // tracked() panics first for an unknown host, so nothing is freed or erased.
  memory_->free(tracked(host));
  tracked_.erase(host);
}

void ExternalMemoryMgr::reset() {
  // The map is ordered by pointer, so reverse iteration frees from the greatest host address down.
  for (auto entry = tracked_.rbegin(); entry != tracked_.rend(); ++entry) {
    memory_->free(entry->second);
  }
  forget();
}

void ExternalMemoryMgr::forget() {
  tracked_.clear();
  register_blocks_.clear();
}

}  // namespace lumeq
