// The SoC's I2C controller at 0xF000A000, driven byte by byte by polling its
// control register. Every function reaches the registers through `device`.
#pragma once

#include <cstdint>

#include "drivers/power_ops.h"

namespace lumeq {
namespace i2c {

enum I2C_TRX_MODE_t : uint32_t { I2C_TRX_WRITE = 0, I2C_TRX_READ = 1 };

// Sets the controller up; IC_ERR_BUSY when the bus is held.
soc::IC_ERROR init(BlockDevice* device);
// Releases the controller; always IC_SUCCESS.
soc::IC_ERROR deinit(BlockDevice* device);
// Resets the controller after a time-out with its error bit set.
void clearErr(BlockDevice* device);
// True when the controller has lost its set-up.
bool needs_init(BlockDevice* device);

// Writes `n` bytes to register `reg` of the device at bus `address`.
soc::IC_ERROR send(BlockDevice* device, uint8_t address, uint8_t reg, const uint8_t* data, int n);
// Reads `n` bytes from register `reg`.
soc::IC_ERROR receive(BlockDevice* device, uint8_t address, uint8_t reg, uint8_t* data, int n);
// True when a device acknowledges `address`.
bool device_found(BlockDevice* device, uint8_t address);

// Start condition and address byte; the bus stays held on success.
soc::IC_ERROR start(BlockDevice* device, uint8_t address, I2C_TRX_MODE_t mode);
// One byte, after a start when `with_start`; releases the bus on failure.
soc::IC_ERROR send_byte(BlockDevice* device, uint8_t address, uint8_t byte, bool with_start);

}  // namespace i2c
}  // namespace lumeq
