// A development board attached by USB: its firmware executes binary commands
// on the chip's address space (chunks of at most 1024 bytes), and its power
// monitor is sampled by a background thread while measurement is on.
#pragma once

#include <memory>
#include <string>

#include "drivers/host_driver.h"
#include "drivers/power_measurement.h"
#include "drivers/serial_linux.h"

namespace lumeq {

class UsbDriver : public HostDriver, public SocDriver {
 public:
  // Opens the first board found; DriverNotAvailable when NO_USB is set
  // ("USB driver disabled") or there is no board. A board that opens but
  // fails its first transfers throws that std::runtime_error.
  UsbDriver();
  // The same, looking for the board under `paths`.
  explicit UsbDriver(const UsbPaths& paths);
  ~UsbDriver() override;

  // "USB/Quill_v" followed by the SoC revision.
  const char* desc() const override { return desc_.c_str(); }
  void raw_read(uint32_t address, void* buffer, size_t size) const override;
  void raw_write(uint32_t address, const void* buffer, size_t size) override;

  soc::ClockMode get_clock_mode() override;
  // After a change the meter drops the events of the next 141 ms.
  void set_clock_mode(const soc::ClockMode& mode) override;
  void toggle_power_measurement(bool on) override;
  std::shared_ptr<PowerMeter> power_meter() override { return power_.meter(); }

 private:
  int64_t do_read(uint32_t address, uint8_t* buffer, uint32_t size) const;
  int64_t do_write(uint32_t address, const uint8_t* buffer, uint32_t size);

  std::unique_ptr<SerialPort> serial_;
  std::string desc_;
  soc::PowerMeasurement power_;
};

}  // namespace lumeq
