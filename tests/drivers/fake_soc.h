// A SoC address space for the bus and power tests: plain memory, the clock
// registers (a change completes at once), the I2C and I3C controllers at
// 0xF000A000 and 0xF000B000, and a power monitor at bus address 0x40 on one
// of the two buses. Thread-safe: a power thread and the test may use it at
// the same time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "drivers/hardware_driver.h"

namespace lumeq {
namespace test {

class FakeSoc : public BlockDevice {
 public:
  enum class MonitorBus { I2C, I3C, None };
  static constexpr uint32_t kI2cBase = 0xF000A000u;
  static constexpr uint32_t kI3cBase = 0xF000B000u;
  static constexpr uint8_t kMonitorAddress = 0x40;

  FakeSoc();

  void read(uint32_t address, void* buffer, size_t size) const override;
  void write(uint32_t address, const void* buffer, size_t size) override;

  // The monitor's registers as their two bytes travel on the bus; an I3C
  // read beyond them gets the bytes 0xA0 + index.
  void set_monitor_bus(MonitorBus bus);
  void set_monitor_register(uint8_t reg, uint8_t first, uint8_t second);
  std::array<uint8_t, 2> monitor_register(uint8_t reg) const;
  // I2C: the monitor refuses to acknowledge its register byte.
  void set_nack_register_byte(bool nack);
  // I2C: bytes never complete; with `error` the controller flags an error.
  void set_i2c_hang(bool hang, bool error = false);
  // I3C: error code of every command response.
  void set_i3c_response_error(uint32_t code);
  // I3C: stale words left in the response and receive FIFOs.
  void add_stale_i3c_words(size_t responses, size_t rx_words);
  // Every transfer throws std::runtime_error.
  void fail_transfers(bool fail);
  // Transfers refused that way so far.
  size_t refused_transfers() const;

  uint32_t peek(uint32_t address) const;
  void poke(uint32_t address, uint32_t value);
  // Register writes in [from, to) since the last clear, in order.
  std::vector<std::pair<uint32_t, uint32_t>> writes_between(uint32_t from, uint32_t to) const;
  // Register reads and writes in [from, to) since the last clear.
  size_t accesses_between(uint32_t from, uint32_t to) const;
  // Start conditions the I2C controller has seen.
  size_t i2c_starts() const;
  // Words pushed into the I3C transmit FIFO.
  std::vector<uint32_t> i3c_pushed_words() const;
  void clear_log();

 private:
  // Under the caller's lock.
  void refuse_if_failing() const;
  uint32_t read_word(uint32_t address);
  void write_word(uint32_t address, uint32_t value);
  void i2c_control(uint32_t value);
  void i3c_complete_command();

  struct Monitor {
    MonitorBus bus = MonitorBus::I2C;
    std::map<uint8_t, std::array<uint8_t, 2>> registers;
    bool nack_register_byte = false;
  };
  struct I2cTransfer {
    bool active = false;
    bool read = false;
    bool present = false;
    size_t index = 0;
    uint8_t pointer = 0;
  };

  mutable std::mutex mutex_;
  std::map<uint32_t, uint8_t> memory_;
  std::map<uint32_t, uint32_t> registers_;
  Monitor monitor_;
  I2cTransfer i2c_;
  bool i2c_hang_ = false;
  bool i2c_error_ = false;
  size_t i2c_starts_ = 0;
  bool i3c_pending_ = false;
  uint32_t i3c_events_ = 0;
  uint32_t i3c_error_ = 0;
  std::deque<uint32_t> i3c_tx_, i3c_rx_, i3c_responses_;
  std::vector<uint32_t> i3c_pushed_;
  bool fail_ = false;
  mutable size_t refused_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> writes_;
  std::vector<uint32_t> accessed_;
};

}  // namespace test
}  // namespace lumeq
