// A device without hardware, described by its version and mesh only.
#pragma once

#include <memory>

#include "device/device.h"

namespace lumeq {
namespace testing {

class FakeDevice : public Device {
 public:
  // The mesh is moved in, and the accessors below return version and mesh unchanged.
  FakeDevice(HwVersion version, Mesh mesh) : version_(version), mesh_(std::move(mesh)) {}

  static std::shared_ptr<Device> make(HwVersion version) {
    const IpVersion ip = version.get_ip_version();
    // A version whose IP generation is none still gets a v2 mesh; any other version gets a mesh of
    // its own generation, with the remaining four arguments empty.
    return std::make_shared<FakeDevice>(version, Mesh(ip == IpVersion::none ? IpVersion::v2 : ip, {}, {}, {}, {}));
  }

  HwVersion version() const override { return version_; }
  const char* desc() const override { return "fake device"; }
  const Mesh& mesh() const override { return mesh_; }
  HardwareDevice* hardware() const override { return nullptr; }

 private:
  HwVersion version_;
  Mesh mesh_;
};

}  // namespace testing
}  // namespace lumeq
