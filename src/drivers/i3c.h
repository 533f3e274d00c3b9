// The SoC's I3C controller at 0xF000B000: devices are registered in one of
// seven slots on first use, and every transfer is one queued command whose
// response is polled for.
#pragma once

#include <cstdint>

#include "drivers/power_ops.h"

namespace lumeq {
namespace i3c {

// One command: its id (echoed by the response), direction and the device
// register it addresses.
struct i3c_cmd_conf_t {
  uint8_t id;
  bool read;
  uint16_t reg;
};

// Whether the controller reports idle within `timeout_ms`.
bool idle_within(BlockDevice* device, int64_t timeout_ms);
// Sets the controller up and empties stale FIFOs: IC_SUCCESS,
// IC_ERR_NOT_IDLE or IC_ERR_FIFO_NOT_EMPTY.
soc::IC_ERROR init(BlockDevice* device);
// Releases the controller and forgets every registered device: IC_SUCCESS
// or IC_ERR_NOT_IDLE.
soc::IC_ERROR deinit(BlockDevice* device);
// Registers the device at `address` in the next free slot; IC_ERR_ADDRESS
// when all slots are taken or the address is not a 7-bit one.
soc::IC_ERROR i3c_slave_config(BlockDevice* device, unsigned address);

soc::IC_ERROR send(BlockDevice* device, uint8_t address, uint8_t reg, const uint8_t* data, int n);
soc::IC_ERROR receive(BlockDevice* device, uint8_t address, uint8_t reg, uint8_t* data, int n);

// Queues one command of `count` bytes, pushing `data` (`size` bytes) into the
// transmit FIFO, and checks its response.
soc::IC_ERROR i3c_transfer(BlockDevice* device, unsigned address, uint32_t count, const i3c_cmd_conf_t& conf,
                           const uint8_t* data, size_t size);

}  // namespace i3c
}  // namespace lumeq
