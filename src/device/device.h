#pragma once

#include "mapping/hw_version.h"
#include "mapping/mesh.h"

namespace lumeq {

class HardwareDevice;

// A device a model can be mapped on: a board of the device list, or a
// virtual device described only by its hardware version and mesh.
class Device {
 public:
  virtual ~Device() = default;

  virtual HwVersion version() const = 0;
  // A description owned by the device.
  virtual const char* desc() const = 0;
  // The topology of the device, owned by it.
  virtual const Mesh& mesh() const = 0;
  // The board that runs programs; null for a device without hardware. The
  // caller does not own it.
  virtual HardwareDevice* hardware() const = 0;

  IpVersion get_ip_version() const { return version().get_ip_version(); }
};

}  // namespace lumeq
