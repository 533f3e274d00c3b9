/*
 * Talks to the power monitor through the bus functions it is given. create probes the model
 * register to pick the INA233 or the INA231 register layout, and configure and the two readings
 * then take register numbers and byte order from that layout.
 */
#include "drivers/ina.h"

#include <stdexcept>
#include <string>

namespace lumeq {
namespace soc {

namespace {

constexpr uint8_t kModelReg = 0xE1;
constexpr uint32_t kMicrovoltsPerStep = 1250;  // 1.25 mV

}  // namespace

std::unique_ptr<INA> INA::create(BlockDevice* device, uint8_t address, BusSend send, BusReceive receive) {
  uint8_t model[2] = {};
  if (receive(device, address, kModelReg, model, 2) == IC_SUCCESS && model[0] == '3' && model[1] == '3') {
    return std::make_unique<INA233>(device, address, send, receive);
  }
  return std::make_unique<INA231>(device, address, send, receive);
}

void INA::configure() {
  const IC_ERROR result = send(device, address, layout_.config_reg, layout_.config_bytes, 2);
  if (result != IC_SUCCESS) {
    throw std::runtime_error("Unable to init INA: failed to send to bus: " + std::to_string(result));
  }
}

uint16_t INA::read_register(uint8_t reg, const char* what) {
  uint8_t bytes[2] = {};
  const IC_ERROR result = receive(device, address, reg, bytes, 2);
  if (result != IC_SUCCESS) {
    throw std::runtime_error(std::string("Unable to get INA ") + what + ": failed to read bus: " +
                             std::to_string(result));
  }
  // The INA233 layout sends the low byte first; the INA231 layout sends the high byte first.
  return layout_.low_byte_first ? static_cast<uint16_t>(bytes[1] << 8 | bytes[0])
                        : static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

uint32_t INA::get_voltage() {
  // A raw 4000 gives 4000 × 1250 = 5,000,000 µV.
  return read_register(layout_.voltage_reg, "voltage") * kMicrovoltsPerStep;
}

// One step is 2.5 mA, truncated.
uint32_t INA::get_current() {
  // A raw 7 gives 7 × 25 / 10 = 17 mA.
  return read_register(layout_.current_reg, "current") * 25u / 10u;
}

}  // namespace soc
}  // namespace lumeq
