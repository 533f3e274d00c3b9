/*
 * Drives the chip's I2C controller through 32-bit register accesses on a BlockDevice. init checks
 * that the bus is idle and sets the controller up. send and receive run register-addressed
 * transfers byte by byte, and device_found probes one address. Each byte step polls the control
 * register's done bit for up to 10 ms, and a process-wide flag set by the first setup shortens the
 * pause after a released transfer from 10 µs to 2 µs.
 */
#include "drivers/i2c.h"

#include <atomic>

namespace lumeq {
namespace i2c {

namespace {

constexpr uint32_t I2C_BASE = 0xF000A000u;
constexpr uint32_t I2C_STATUS = I2C_BASE + 0x00;
constexpr uint32_t I2C_CONTROL = I2C_BASE + 0x04;
constexpr uint32_t I2C_DIVIDER = I2C_BASE + 0x08;
constexpr uint32_t I2C_REG_0C = I2C_BASE + 0x0C;
constexpr uint32_t I2C_DATA = I2C_BASE + 0x10;
constexpr uint32_t I2C_REG_14 = I2C_BASE + 0x14;
constexpr uint32_t I2C_REG_18 = I2C_BASE + 0x18;
constexpr uint32_t I2C_REG_1C = I2C_BASE + 0x1C;

constexpr uint32_t STATUS_BUSY = 1u << 7;
constexpr uint32_t STATUS_NACK = 1u << 4;
constexpr uint32_t CONTROL_DONE = 1u << 0;
constexpr uint32_t CONTROL_ACK = 1u << 3;
constexpr uint32_t CONTROL_START = 1u << 4;
constexpr uint32_t CONTROL_ERROR = 1u << 7;
constexpr uint32_t DIVIDER_SET_UP = 1u << 5;

constexpr int64_t kStepTimeoutMs = 10;
constexpr int kRegisterByteTries = 5;

// 1 once the controller has been set up: shorter pauses after a transfer.
std::atomic<int> i2c_handle{0};

void set_up(BlockDevice* device) {
  // The flag is never cleared, not even by deinit.
  i2c_handle = 1;
  REG_WRITE(device, I2C_REG_14, 2);
  REG_WRITE(device, I2C_DIVIDER, 0x71);
  REG_WRITE(device, I2C_CONTROL, 0x46);
}

// Waits for the current byte; on a time-out the controller is reset when it
// flags an error.
soc::IC_ERROR wait(BlockDevice* device) {
  if (poll_until(kStepTimeoutMs, [&] { return REG_READ_MASK(device, I2C_CONTROL, CONTROL_DONE) != 0; })) {
    return soc::IC_SUCCESS;
  }
  if (REG_READ_MASK(device, I2C_CONTROL, CONTROL_ERROR)) {
    clearErr(device);
    return soc::IC_ERR_BUS;
  }
  return soc::IC_ERR_TIMEOUT;
}

void stop(BlockDevice* device) {
  REG_CLEAR_BIT_FIELD(device, I2C_CONTROL, CONTROL_START);
}

void pause() {
  pause_ns(i2c_handle == 1 ? 2000 : 10000);
}

// Addresses above 0x7F and the reserved 0x78..0x7F are refused.
bool bad_address(uint8_t address) {
  // Example: 0x50 & 0x78 is 0x50, so it is accepted; 0x7A & 0x78 is 0x78, so it is refused.
  return (address & 0x80) != 0 || (address & 0x78) == 0x78;
}

soc::IC_ERROR check_transfer(BlockDevice* device, uint8_t address) {
  if (bad_address(address)) return soc::IC_ERR_ADDRESS;
  if (REG_READ_MASK(device, I2C_STATUS, STATUS_BUSY)) return soc::IC_ERR_BUSY;
  return soc::IC_SUCCESS;
}

}  // namespace

soc::IC_ERROR init(BlockDevice* device) {
  if (REG_READ_MASK(device, I2C_STATUS, STATUS_BUSY)) return soc::IC_ERR_BUSY;
  REG_WRITE(device, I2C_REG_0C, 0);
  REG_WRITE(device, I2C_REG_18, 3);
  set_up(device);
  return soc::IC_SUCCESS;
}

soc::IC_ERROR deinit(BlockDevice* device) {
  for (uint32_t address : {I2C_CONTROL, I2C_DIVIDER, I2C_REG_14, I2C_REG_0C, I2C_DATA, I2C_REG_1C}) {
    REG_WRITE(device, address, 0);
  }
  return soc::IC_SUCCESS;
}

void clearErr(BlockDevice* device) {
  REG_WRITE(device, I2C_CONTROL, 0);
  set_up(device);
}

bool needs_init(BlockDevice* device) {
  // set_up writes 0x71, which has this bit set, and deinit writes 0, which clears it; so a clear
  // bit means init must run again.
  return REG_READ_MASK(device, I2C_DIVIDER, DIVIDER_SET_UP) == 0;
}

soc::IC_ERROR start(BlockDevice* device, uint8_t address, I2C_TRX_MODE_t mode) {
  // The 7-bit address goes in bits 7..1 with the mode added below it, so 0x50 becomes 0xA0 plus
  // the mode value.
  REG_WRITE(device, I2C_DATA, address * 2u + mode);
  REG_WRITE_MASK(device, I2C_CONTROL, CONTROL_START);
  const soc::IC_ERROR result = wait(device);
  if (result != soc::IC_SUCCESS) return result;
  const uint32_t status = REG_READ(device, I2C_STATUS);
  // After a start the controller must report the bus busy; a clear busy bit means the start
  // condition did not take effect.
  if (!(status & STATUS_BUSY)) return soc::IC_ERR_NO_START;
  if (status & STATUS_NACK) return soc::IC_ERR_NACK;
  return soc::IC_SUCCESS;
}

soc::IC_ERROR send_byte(BlockDevice* device, uint8_t address, uint8_t byte, bool with_start) {
  soc::IC_ERROR result = with_start ? start(device, address, I2C_TRX_WRITE) : soc::IC_SUCCESS;
  if (result == soc::IC_SUCCESS) {
    REG_WRITE(device, I2C_DATA, byte);
    REG_CLEAR_BIT_FIELD(device, I2C_CONTROL, CONTROL_DONE);
    result = wait(device);
    if (result == soc::IC_SUCCESS && REG_READ_MASK(device, I2C_STATUS, STATUS_NACK)) result = soc::IC_ERR_NACK;
    if (result == soc::IC_SUCCESS) return result;
  }
  // Any failure, including a failed start, drops the start and done bits and pauses here, so
  // callers return without a stop of their own.
  REG_CLEAR_BIT_FIELD(device, I2C_CONTROL, CONTROL_START | CONTROL_DONE);
  pause();
  return result;
}

soc::IC_ERROR send(BlockDevice* device, uint8_t address, uint8_t reg, const uint8_t* data, int n) {
  soc::IC_ERROR result = check_transfer(device, address);
  if (result != soc::IC_SUCCESS) return result;
  result = send_byte(device, address, reg, true);
  // With n 0 only the register byte is sent before the stop.
  for (int i = 0; result == soc::IC_SUCCESS && i < n; ++i) result = send_byte(device, address, data[i], false);
  if (result != soc::IC_SUCCESS) return result;  // the bus is released already
  stop(device);
  pause();
  return soc::IC_SUCCESS;
}

soc::IC_ERROR receive(BlockDevice* device, uint8_t address, uint8_t reg, uint8_t* data, int n) {
  soc::IC_ERROR result = check_transfer(device, address);
  if (result != soc::IC_SUCCESS) return result;
  for (int attempt = 1;; ++attempt) {
    result = send_byte(device, address, reg, true);
    // Only a NACK on the register byte is retried, up to 5 attempts in all; a time-out, a bus
    // error or a failed start returns at once.
    if (result != soc::IC_ERR_NACK || attempt == kRegisterByteTries) break;
  }
  if (result != soc::IC_SUCCESS) return result;
  // The write phase is stopped before the read begins, so the read opens with a new start rather
  // than a repeated start.
  stop(device);
  pause();
  result = start(device, address, I2C_TRX_READ);
  if (result == soc::IC_SUCCESS) {
    REG_WRITE_MASK(device, I2C_CONTROL, CONTROL_ACK);
    for (int j = 0; j < n; ++j) {
      uint32_t control = REG_READ(device, I2C_CONTROL) & ~CONTROL_DONE;
      // The last byte is not acknowledged.
      control = j + 1 < n ? control | CONTROL_ACK : control & ~CONTROL_ACK;
      REG_WRITE(device, I2C_CONTROL, control);
      result = wait(device);
      // A failed byte ends the loop and leaves data from that index on unwritten, but the stop
      // below still runs.
      if (result != soc::IC_SUCCESS) break;
      data[j] = static_cast<uint8_t>(REG_READ(device, I2C_DATA));
    }
  }
  stop(device);
  pause();
  return result;
}

bool device_found(BlockDevice* device, uint8_t address) {
  REG_WRITE(device, I2C_DATA, address * 2u);
  REG_WRITE_MASK(device, I2C_CONTROL, CONTROL_START);
  bool found = false;
  if (wait(device) == soc::IC_SUCCESS) {
    const uint32_t status = REG_READ(device, I2C_STATUS);
    // The device counts as present when the bus went busy and no NACK came back.
    found = (status & STATUS_BUSY) && !(status & STATUS_NACK);
  }
  // Unlike send and receive, the probe neither checks the address nor pauses after the stop.
  stop(device);
  return found;
}

}  // namespace i2c
}  // namespace lumeq
