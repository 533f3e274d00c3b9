// The board's TI power monitor (INA233 or INA231) on the SoC's I2C or I3C
// bus: configuration and the bus voltage and current readings.
#pragma once

#include <cstdint>
#include <memory>

#include "drivers/power_ops.h"

namespace lumeq {
namespace soc {

// The bus functions a monitor is reached through (the I2C or the I3C pair).
using BusSend = IC_ERROR (*)(BlockDevice*, uint8_t address, uint8_t reg, const uint8_t* data, int n);
using BusReceive = IC_ERROR (*)(BlockDevice*, uint8_t address, uint8_t reg, uint8_t* data, int n);

class INA {
 public:
  virtual ~INA() = default;
  // std::runtime_error "Unable to init INA: failed to send to bus: <code>".
  virtual void configure();
  // Microvolts; "Unable to get INA voltage: failed to read bus: <code>".
  virtual uint32_t get_voltage();
  // Milliamperes; "Unable to get INA current: failed to read bus: <code>".
  virtual uint32_t get_current();

  // An INA233 when register 0xE1 reads "33", else (also when the read fails)
  // an INA231.
  static std::unique_ptr<INA> create(BlockDevice* device, uint8_t address, BusSend send, BusReceive receive);

 protected:
  // Register layout of one monitor kind.
  struct Layout {
    uint8_t config_reg;
    uint8_t config_bytes[2];
    uint8_t voltage_reg;
    uint8_t current_reg;
    bool low_byte_first;
  };

  INA(const Layout& layout, BlockDevice* device, uint8_t address, BusSend send, BusReceive receive)
      : device(device), address(address), send(send), receive(receive), layout_(layout) {}

  BlockDevice* device;
  uint8_t address;
  BusSend send;
  BusReceive receive;

 private:
  uint16_t read_register(uint8_t reg, const char* what);

  const Layout& layout_;
};

class INA233 : public INA {
 public:
  INA233(BlockDevice* device, uint8_t address, BusSend send, BusReceive receive)
      : INA(kLayout, device, address, send, receive) {}

 private:
  static constexpr Layout kLayout{0xD0, {0x27, 0x07}, 0x88, 0xD1, true};
};

class INA231 : public INA {
 public:
  INA231(BlockDevice* device, uint8_t address, BusSend send, BusReceive receive)
      : INA(kLayout, device, address, send, receive) {}

 private:
  static constexpr Layout kLayout{0x00, {0x07, 0x27}, 0x02, 0x01, false};
};

}  // namespace soc
}  // namespace lumeq
