// The process-wide device list: one HostDevice per board that a driver of
// get_drivers() reaches, with the mesh discovered on it.
#pragma once

#include <memory>
#include <vector>

#include "device/device.h"
#include "device/hardware_device.h"
#include "model/dense.h"
#include "model/model.h"

namespace lumeq {

// A board of the device list: its hardware device (shared with the hardware
// sequences mapped on it) and the mesh discovered on it.
class HostDevice final : public Device {
 public:
  // Discovers the mesh of `hardware`.
  explicit HostDevice(std::shared_ptr<HardwareDevice> hardware);

  HwVersion version() const override { return hardware_->version(); }
  const char* desc() const override { return hardware_->desc(); }
  const Mesh& mesh() const override { return *mesh_; }
  HardwareDevice* hardware() const override { return hardware_.get(); }

 private:
  std::shared_ptr<HardwareDevice> hardware_;
  std::unique_ptr<Mesh> mesh_;
};

// The list, made on the first call. When making it throws, the next call
// tries again.
const std::vector<std::shared_ptr<Device>>& get_devices();

// One device per driver of get_drivers(), in driver order. A driver whose
// device cannot be made or discovered (std::runtime_error) is skipped, its
// error printed; a board whose hardware version and mesh disagree throws
// std::invalid_argument "Incompatible hardware and Ip versions: ...".
std::vector<std::shared_ptr<Device>> populate_devices();
// The same over the given drivers.
std::vector<std::shared_ptr<Device>> populate_devices(const std::vector<HardwareDriver*>& drivers);

// The probe input of the HRC time-out work-around: a uint8 tensor of ones of
// shape (1, input shape).
std::shared_ptr<Dense> get_constant_inputs(const Model& model);
// The one-layer input-convolution probe model, mapped on the device.
std::unique_ptr<Model> load_hrc_model(std::shared_ptr<Device> device);
// True when running the probe once throws.
bool hrc_check_timeout(std::shared_ptr<Device> device);

}  // namespace lumeq
