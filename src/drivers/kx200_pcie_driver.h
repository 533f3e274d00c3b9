// A Kx200 chip over PCIe: positioned reads and writes on the device file of
// the accelerator's kernel driver, file offset = chip address.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drivers/host_driver.h"
#include "drivers/power_measurement.h"

namespace lumeq {

// One open, locked device file; each transfer is one pread or pwrite.
class LowLevelPcieDriver : public BlockDevice {
 public:
  // Takes ownership of `fd` and locks the file; a lock held elsewhere prints
  // "ERROR (file lock): <errno>", closes `fd` and throws DriverNotAvailable.
  explicit LowLevelPcieDriver(int fd);
  ~LowLevelPcieDriver() override;
  LowLevelPcieDriver(const LowLevelPcieDriver&) = delete;
  LowLevelPcieDriver& operator=(const LowLevelPcieDriver&) = delete;

  void read(uint32_t address, void* buffer, size_t size) const override;
  void write(uint32_t address, const void* buffer, size_t size) override;

 private:
  int fd_;
};

// The device file name prefixes tried in turn for a chip index, and how the
// power thread's own handle on the chip is opened (by default a second
// handle on the same device file).
struct PcieFiles {
  std::vector<std::string> prefixes = {"/dev/lumeq", "/dev/reda"};
  std::function<std::unique_ptr<BlockDevice>(int index)> open_power_link;
};

// Opens the first device file of chip `index` that opens; DriverNotAvailable
// when none does or when the file is locked elsewhere.
std::unique_ptr<LowLevelPcieDriver> create_low_level_driver(int index,
                                                            const PcieFiles& files = PcieFiles());

class Kx200PcieDriver : public HostDriver, public SocDriver {
 public:
  // DriverNotAvailable when NO_PCI is set ("PCIe driver disabled") or the
  // chip cannot be used.
  explicit Kx200PcieDriver(int index, const PcieFiles& files = PcieFiles());
  ~Kx200PcieDriver() override;

  // "PCIe/Quill_v<SoC revision>/<index>".
  const char* desc() const override { return desc_.c_str(); }
  void raw_read(uint32_t address, void* buffer, size_t size) const override;
  void raw_write(uint32_t address, const void* buffer, size_t size) override;

  soc::ClockMode get_clock_mode() override;
  // After a change the meter drops the events of the next 141 ms.
  void set_clock_mode(const soc::ClockMode& mode) override;
  // The power thread samples through a second handle on the device file,
  // bypassing the HW_DUMP recorder.
  void toggle_power_measurement(bool on) override;
  std::shared_ptr<PowerMeter> power_meter() override { return power_.meter(); }

 private:

  std::string desc_;
  std::unique_ptr<LowLevelPcieDriver> driver_;
  std::unique_ptr<BlockDevice> power_driver_;
  soc::PowerMeasurement power_;
};

}  // namespace lumeq
