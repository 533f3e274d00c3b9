/*
 * Register helpers in which each read or write is one 4-byte device transfer, and a sleep that
 * resumes after signals.
 */
#include "drivers/power_ops.h"

#include <cerrno>
#include <ctime>

namespace lumeq {

uint32_t REG_READ(BlockDevice* device, uint32_t address) {
  uint32_t value = 0;
  device->read(address, &value, sizeof(value));
  return value;
}

uint32_t REG_READ_MASK(BlockDevice* device, uint32_t address, uint32_t mask) {
  return REG_READ(device, address) & mask;
}

void REG_WRITE(BlockDevice* device, uint32_t address, uint32_t value) {
  device->write(address, &value, sizeof(value));
}

void REG_WRITE_MASK(BlockDevice* device, uint32_t address, uint32_t bits) {
  REG_WRITE(device, address, REG_READ(device, address) | bits);
}

// Example: a register holding 0xF0, cleared of bits 0x30, is written back as 0xC0.
void REG_CLEAR_BIT_FIELD(BlockDevice* device, uint32_t address, uint32_t bits) {
  REG_WRITE(device, address, REG_READ(device, address) & ~bits);
}

void pause_ns(long ns) {
  timespec remaining{0, ns};
  // Each interrupted call leaves the unslept time in remaining, so a retry sleeps only the rest;
  // an ns of 1000000000 or more fails with EINVAL at once.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace lumeq
