// One 32-bit register at a time through a driver.
#pragma once

#include <cstdint>

#include "drivers/hardware_driver.h"
#include "program/register_field.h"

namespace lumeq {

inline uint32_t read_reg(const BlockDevice& driver, uint32_t address) {
  uint32_t value = 0;
  driver.read(address, &value, sizeof(value));
  return value;
}

inline void write_reg(BlockDevice& driver, uint32_t address, uint32_t value) {
  driver.write(address, &value, sizeof(value));
}

// Read, change one field, write back. A value too wide for the field panics
// with the overflow message before anything is written.
inline void update_reg(BlockDevice& driver, uint32_t address, const RegDetail& field, uint32_t value) {
  uint32_t word = read_reg(driver, address);
  set_field(&word, field, value);
  write_reg(driver, address, word);
}

}  // namespace lumeq
