/*
 * Picks the implementation set of a device's IP generation and builds from it the per-generation
 * objects for one hardware mapping. The device's hardware version gives the generation, and
 * ip_implementations turns that generation into factory functions. The constructor calls each
 * factory with the device and the backend's own constraints, so every object it makes points into
 * the backend and the device.
 */
#include "mapping/per_ip_hardware_backend.h"

#include <stdexcept>

#include "device/device.h"
#include "mapping/text_format.h"
#include "v1/implementations.h"
#include "v2/implementations.h"
#include "wisp/implementations.h"

namespace lumeq {

IpImplementations ip_implementations(IpVersion version) {
  // Each generation's back end adds its row here.
  if (version == IpVersion::v1) {
    return v1::implementations();
  }
  if (version == IpVersion::v2) {
    return v2::implementations();
  }
  if (version == IpVersion::wisp) {
    return wisp::implementations();
  }
  // Reached for any generation without a branch above, including none when this function is called
  // directly.
  throw std::runtime_error(text::format("The {} back end is not available.", to_string(version)));
}

IpVersion ip_generation(const HwVersion& version) {
  const IpVersion generation = version.get_ip_version();
  if (generation == IpVersion::none) {
    throw std::runtime_error("Unsupported IP version in IpVersionSpecificHardwareBackend.");
  }
  return generation;
}

// ip_generation throws for a version without a generation before the delegated constructor runs;
// that constructor then asks for the generation again to build the constraints.
IpVersionSpecificHardwareBackend::IpVersionSpecificHardwareBackend(const Device& device)
    : IpVersionSpecificHardwareBackend(device, ip_implementations(ip_generation(device.version()))) {}

IpVersionSpecificHardwareBackend::IpVersionSpecificHardwareBackend(const Device& device,
                                                                   const IpImplementations& implementations)
    : constraints(HardwareConstraints::from_mesh(ip_generation(device.version()), device.mesh())) {
  checker = implementations.make_checker(&device, &constraints);
  memory_sizer = implementations.make_memory_sizer();
  io_recorder = implementations.make_io_recorder(&device);
  layer_recorder = implementations.make_layer_recorder(&device, &constraints);
  fnp_supported_padding = implementations.fnp_supported_padding;
}

}  // namespace lumeq
