/*
 * Builds a device with no board from a hardware version and a mesh, and fails construction when
 * their IP versions differ.
 */
#include "python/virtual_device.h"

#include <stdexcept>

#include "python/version_text.h"

namespace lumeq {
namespace python {
namespace {

void check_versions_match(const HwVersion& version, const Mesh& mesh) {
  if (version.get_ip_version() != mesh.version) {
    throw std::invalid_argument("Incompatible hardware and Ip versions: HW Version is " + version.to_string() +
                                " with product id = " + std::to_string(version.product_id) +
                                " while IP version is " + to_string(mesh.version) + ".");
  }
}

}  // namespace

VirtualDevice::VirtualDevice(const HwVersion& version, const Mesh& mesh)
    : version_(version), mesh_(mesh), desc_("VirtualDevice/" + version_text(version)) {
  // The check runs on the copied members, and a throw here leaves no VirtualDevice behind.
  check_versions_match(version_, mesh_);
}

}  // namespace python
}  // namespace lumeq
