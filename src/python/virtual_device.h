// A device without hardware, described only by the hardware version and the
// mesh a user gives: models can be mapped on it and their programs made
// without a board.
#pragma once

#include <string>

#include "device/device.h"

namespace lumeq {
namespace python {

class VirtualDevice final : public Device {
 public:
  // Copies both. Throws std::invalid_argument "Incompatible hardware and Ip
  // versions: ..." when the mesh is of another IP version than the one
  // `version` names.
  VirtualDevice(const HwVersion& version, const Mesh& mesh);

  HwVersion version() const override { return version_; }
  // "VirtualDevice/" and the version, as VirtualDevice/BC.A2.001.000.
  const char* desc() const override { return desc_.c_str(); }
  const Mesh& mesh() const override { return mesh_; }
  HardwareDevice* hardware() const override { return nullptr; }

 private:
  HwVersion version_;
  Mesh mesh_;
  std::string desc_;
};

}  // namespace python
}  // namespace lumeq
