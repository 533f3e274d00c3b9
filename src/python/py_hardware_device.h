// The Python side of a board of the device list: the library device it
// wraps, plus what Python keeps per board (the bytes of the last program
// loaded from Python, the metrics and the power events of the last run).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "device/device.h"
#include "device/hardware_device.h"
#include "device/power_meter.h"
#include "drivers/hardware_driver.h"
#include "python/py_metrics.h"

namespace lumeq {
namespace python {

namespace py = pybind11;

class PyHardwareDevice final : public Device {
 public:
  explicit PyHardwareDevice(std::shared_ptr<Device> device) : device_(std::move(device)) {}

  HwVersion version() const override { return device_->version(); }
  const char* desc() const override { return device_->desc(); }
  const Mesh& mesh() const override { return device_->mesh(); }
  HardwareDevice* hardware() const override { return device_->hardware(); }

  const std::shared_ptr<Device>& device() const { return device_; }
  // The bytes the board points at after a load from Python.
  std::vector<uint8_t>& program_bytes() { return program_; }
  PyMetrics& metrics() { return metrics_; }
  std::vector<PowerMeter::PowerEvent>& power_events() { return power_events_; }

 private:
  std::shared_ptr<Device> device_;
  std::vector<uint8_t> program_;
  PyMetrics metrics_;
  std::vector<PowerMeter::PowerEvent> power_events_;
};

// The SoC interface of the board's driver; null when the board has no
// driver or its driver is not a SoC.
SocDriver* soc_driver_of(const HardwareDevice& device);

// Replaces `events` by the events of the board's power meter when power
// measurement is on; otherwise leaves them alone.
void take_power_events(const HardwareDevice& device, std::vector<PowerMeter::PowerEvent>* events);

// Python list of PowerEvent copies.
py::list power_event_list(const std::vector<PowerMeter::PowerEvent>& events);

// fit, forward and predict of HardwareDevice.
void bind_hardware_device_inference(py::class_<PyHardwareDevice, Device, std::shared_ptr<PyHardwareDevice>>& cls);

}  // namespace python
}  // namespace lumeq
