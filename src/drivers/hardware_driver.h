// The register-and-memory interface every board link offers the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "device/power_meter.h"
#include "device/soc_clock.h"

namespace lumeq {

// An addressed byte transport. Addresses are 32-bit chip addresses, sizes
// byte counts; a register access is one 32-bit little-endian word.
class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  virtual void read(uint32_t address, void* buffer, size_t size) const = 0;
  virtual void write(uint32_t address, const void* buffer, size_t size) = 0;
};

// A board the library can drive.
class HardwareDriver : public BlockDevice {
 public:
  // Names the link and the chip; owned by the driver.
  virtual const char* desc() const = 0;
  // The device memory window from which the runtime allocates its buffers.
  virtual uint32_t scratch_memory() const = 0;
  virtual uint32_t scratch_size() const = 0;
  // Base address of the top-level register block.
  virtual uint32_t top_level_reg() const = 0;
  // Host memory the chip reaches directly.
  virtual uintptr_t lumeq_visible_memory() const = 0;
  virtual size_t lumeq_visible_memory_size() const = 0;
};

// Second interface of a driver whose chip is a SoC with clock control and a
// power monitor; reached by a dynamic cast of the HardwareDriver.
class SocDriver {
 public:
  virtual ~SocDriver() = default;
  virtual soc::ClockMode get_clock_mode() = 0;
  virtual void set_clock_mode(const soc::ClockMode& mode) = 0;
  virtual void toggle_power_measurement(bool on) = 0;
  // Null while power measurement is off.
  virtual std::shared_ptr<PowerMeter> power_meter() = 0;
};

class SpiFlashController;

// Second interface of a driver whose board carries an SPI flash.
class FlashAccessDriver {
 public:
  virtual ~FlashAccessDriver() = default;
  virtual std::shared_ptr<SpiFlashController> get_spi_flash_controller() = 0;
};

// Thrown by a driver constructor when its link is absent, disabled or busy.
class DriverNotAvailable : public std::exception {};

}  // namespace lumeq
