/*
 * Implements the recorded transfers and the scratch window shared by host-side drivers; the window
 * depends on the chip version that the concrete driver stores.
 */
#include "drivers/host_driver.h"

#include "drivers/hw_dump_debug.h"

namespace lumeq {

namespace {

// The second chip's SRAM window; other chips use external memory.
bool has_small_scratch(const HwVersion& version) {
  return version == KX400_v1;
}

}  // namespace

void HostDriver::read(uint32_t address, void* buffer, size_t size) const {
  // An empty transfer reaches neither the transport nor the dump.
  if (size == 0) return;
  raw_read(address, buffer, size);
  debug_read(address, buffer, size);
}

void HostDriver::write(uint32_t address, const void* buffer, size_t size) {
  if (size == 0) return;
  raw_write(address, buffer, size);
  debug_write(address, buffer, size);
}

uint32_t HostDriver::scratch_memory() const {
  return has_small_scratch(hw_version_) ? 0x20000100u : 0x24000000u;
}

uint32_t HostDriver::scratch_size() const {
  return has_small_scratch(hw_version_) ? 0xFFF00u : 0xC000000u;
}

}  // namespace lumeq
