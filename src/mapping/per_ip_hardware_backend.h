#pragma once

#include <functional>
#include <memory>

#include "mapping/compatibility_checker.h"
#include "mapping/hardware_constraints.h"
#include "mapping/hw_version.h"
#include "mapping/io_recorder.h"
#include "mapping/layer_recorder.h"
#include "mapping/memory_sizer.h"

namespace lumeq {

class Device;
class Layer;

// How to make the four per-generation objects of one IP generation. The
// objects borrow the device and the constraints they are given.
struct IpImplementations {
  std::function<std::unique_ptr<CompatibilityChecker>(const Device*, const HardwareConstraints*)> make_checker;
  std::function<std::unique_ptr<MemorySizer>()> make_memory_sizer;
  std::function<std::unique_ptr<IoRecorder>(const Device*)> make_io_recorder;
  std::function<std::unique_ptr<LayerRecorder>(const Device*, const HardwareConstraints*)> make_layer_recorder;
  // The padding kind of a fully connected layer's NP input (second
  // generation only; empty elsewhere).
  std::function<int(const Layer&, bool)> fnp_supported_padding;
};

// The implementations this library carries for a generation. Throws
// std::runtime_error "The <v> back end is not available." for a generation
// whose back end is not part of the library.
IpImplementations ip_implementations(IpVersion version);

// The generation of a device's hardware version by its product byte (0x00
// or 0xA1: v1, 0xA2: v2, 0xB1: wisp). Throws std::runtime_error
// "Unsupported IP version in IpVersionSpecificHardwareBackend." otherwise.
IpVersion ip_generation(const HwVersion& version);

// Everything that differs per IP generation for the mapping of one device:
// its limits and its checker, memory sizer and recorders. Lives for one
// hardware mapping call; neither it nor its objects may outlive the device.
class IpVersionSpecificHardwareBackend {
 public:
  explicit IpVersionSpecificHardwareBackend(const Device& device);
  // With the given implementations in place of the library's own.
  IpVersionSpecificHardwareBackend(const Device& device, const IpImplementations& implementations);
  IpVersionSpecificHardwareBackend(const IpVersionSpecificHardwareBackend&) = delete;
  IpVersionSpecificHardwareBackend& operator=(const IpVersionSpecificHardwareBackend&) = delete;

  // Destroyed in reverse order: layer recorder, I/O recorder, sizer,
  // checker, then the limits they borrow.
  HardwareConstraints constraints;
  std::unique_ptr<CompatibilityChecker> checker;
  std::unique_ptr<MemorySizer> memory_sizer;
  std::unique_ptr<IoRecorder> io_recorder;
  std::unique_ptr<LayerRecorder> layer_recorder;
  std::function<int(const Layer&, bool)> fnp_supported_padding;
};

}  // namespace lumeq
