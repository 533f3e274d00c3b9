// Byte-level SPI transport: what the second chip's SPI register protocol
// runs on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumeq {

// Every operation reports failure by exception.
class AbstractSpiDriver {
 public:
  virtual ~AbstractSpiDriver() = default;
  // Receives `size` bytes into `data`.
  virtual void read(uint8_t* data, size_t size) = 0;
  // Sends `size` bytes.
  virtual void write(const uint8_t* data, size_t size) = 0;
  // Selects chip-select line `line` and drives it active or inactive.
  virtual void chip_select(unsigned int line, bool active) = 0;
};

}  // namespace lumeq
