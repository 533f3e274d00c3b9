// 32-bit register access to the SoC's own address space, used by the bus
// controllers that reach the board's power monitor, and the result codes of
// those bus functions.
#pragma once

#include <cstdint>

#include "drivers/hardware_driver.h"

namespace lumeq {

namespace soc {

// Result of a SoC bus function: 0 on success, a negative code otherwise.
// The bus functions never throw for a bus failure; only a failing register
// transfer of the BlockDevice passes through as its exception.
enum IC_ERROR : int {
  IC_SUCCESS = 0,
  IC_ERR_BUSY = -1,           // I2C: the bus was held before the operation
  IC_ERR_BUS = -2,            // I2C: time-out with the error bit set; I3C: response error code
  IC_ERR_ADDRESS = -3,        // I2C: reserved or out-of-range address; I3C: no free device slot
  IC_ERR_TIMEOUT = -4,        // I2C: byte not done in time; I3C: no command response
  IC_ERR_NO_START = -5,       // I2C: the start condition did not take the bus
  IC_ERR_NACK = -6,           // I2C: address or byte not acknowledged
  IC_ERR_COMMAND_ID = -7,     // I3C: response to another command
  IC_ERR_COUNT = -8,          // I3C: response byte count differs from the request
  IC_ERR_NOT_IDLE = -9,       // I3C: controller not idle
  IC_ERR_FIFO_NOT_EMPTY = -10 // I3C: a FIFO could not be emptied
};

}  // namespace soc

// One 4-byte read or write through the device per call.
uint32_t REG_READ(BlockDevice* device, uint32_t address);
uint32_t REG_READ_MASK(BlockDevice* device, uint32_t address, uint32_t mask);
void REG_WRITE(BlockDevice* device, uint32_t address, uint32_t value);
// Read, OR in `bits`, write back.
void REG_WRITE_MASK(BlockDevice* device, uint32_t address, uint32_t bits);
// Read, clear `bits`, write back.
void REG_CLEAR_BIT_FIELD(BlockDevice* device, uint32_t address, uint32_t bits);

// Polls `done` until it holds or more than `timeout_ms` of time_ms() have
// passed; true when it held. Busy polling, no sleep.
template <typename Done>
bool poll_until(int64_t timeout_ms, Done&& done);

// Sleeps `ns` nanoseconds, resuming after a signal.
void pause_ns(long ns);

}  // namespace lumeq

#include "model/helpers.h"

template <typename Done>
bool lumeq::poll_until(int64_t timeout_ms, Done&& done) {
  const int64_t deadline = time_ms() + timeout_ms;
  for (;;) {
    if (done()) return true;
    if (time_ms() > deadline) return false;
  }
}
