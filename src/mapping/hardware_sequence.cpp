#include "mapping/hardware_sequence.h"

#include <stdexcept>

#include "device/device.h"
#include "mapping/hardware_pass.h"
#include "mapping/ip_version_specific_hardware_backend.h"
#include "mapping/layer_mapping.h"
#include "model/layer.h"

namespace lumeq {

HardwareSequence::HardwareSequence(std::shared_ptr<Device> device, const HardwareConstraints& constraints,
                                   const LayerList& layers, const std::vector<std::shared_ptr<Sequence::Pass>>& passes,
                                   std::vector<uint8_t> program)
    : device_(std::move(device)),
      constraints_(constraints),
      layers_(layers),
      passes_(passes),
      program_(std::move(program)) {}

HardwareSequence::~HardwareSequence() {
  // A board of the device runtime views the program it was loaded from;
  // unprogram_if_viewing (hardware_sequence_run.h) releases it here once
  // HardwareDevice is part of the library. Until then no device has a board.
}

std::string HardwareSequence::name() const {
  if (layers_.empty()) {
    return "HW/";
  }
  return sequence_name("HW/", layers_.front()->get_name(), layers_.back()->get_name(), layers_.size());
}

std::vector<std::shared_ptr<const Tensor>> HardwareSequence::forward_samples(
    const std::vector<std::shared_ptr<const Tensor>>& /*inputs*/, const std::vector<int>* /*labels*/) {
  if (!device_ || !device_->hardware()) {
    throw std::runtime_error("An actual hardware device is required.");
  }
  // run_on_hardware (hardware_sequence_run.h) drives the board once the
  // device runtime defines HardwareDevice.
  throw std::runtime_error("Running on a hardware device needs the device runtime.");
}

void HardwareSequence::sync_learning_vars() {
  const auto& last_pass = passes_.back();
  const std::shared_ptr<Layer> layer = last_mappable_layer(last_pass->layers);
  if (!layer || layer_mapping(*layer).components->size() != 1) {
    throw std::runtime_error("Learning is not supported for layers mapped on more than 1 NP.");
  }
  IpVersion generation = IpVersion::none;
  switch (device_->version().product_id) {
    case 0x00:
    case 0xA1:
      generation = IpVersion::v1;
      break;
    case 0xA2:
    case 0xB1:
      // The small edition reads learned weights as the second generation does.
      generation = IpVersion::v2;
      break;
    default:
      throw std::runtime_error("Unsupported IP version in sync_learning_vars.");
  }
  const auto recorder = ip_implementations(generation).make_layer_recorder(device_.get(), &constraints_);
  recorder->sync_learning_vars(layer);
}

}  // namespace lumeq
