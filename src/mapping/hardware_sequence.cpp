/*
 * Holds a finished hardware sequence and runs it on the device's board. Board is a thin forwarding
 * wrapper over HardwareDevice, handed to run_on_hardware and unprogram_if_viewing. forward_samples
 * runs the stored program and passes sync_learning_vars to run_on_hardware as a callback. That
 * method chooses the IP generation from the device's product id and lets that generation's layer
 * recorder read the learned weights back. The destructor unloads the program when the board still
 * views these bytes, because program_ is freed together with the sequence.
 */
#include "mapping/hardware_sequence.h"

#include <stdexcept>

#include "device/device.h"
#include "device/hardware_device.h"
#include "mapping/hardware_pass.h"
#include "mapping/hardware_sequence_run.h"
#include "mapping/per_ip_hardware_backend.h"
#include "mapping/layer_mapping.h"
#include "model/layer.h"
#include "model/layer_params.h"

namespace lumeq {

namespace {

// A hardware device as run_on_hardware and its helpers drive it.
class Board {
 public:
  struct Loaded {
    const uint8_t* data;
    size_t size;
  };

  explicit Board(HardwareDevice& hw) : hw_(hw) {}

  Loaded program() const { return {hw_.program().first, hw_.program().second}; }
  void program(const uint8_t* data, size_t size) { hw_.program(data, size); }
  void unprogram() { hw_.unprogram(); }
  size_t set_batch_size(size_t count, bool allocate_inputs) { return hw_.set_batch_size(count, allocate_inputs); }
  bool learn_enabled() const { return hw_.learn_enabled(); }
  void toggle_learn(bool on) { hw_.toggle_learn(on); }
  HardwareDevice::Outputs fit(const HardwareDevice::Inputs& inputs, const std::vector<int>& labels) {
    return hw_.fit(inputs, labels);
  }
  HardwareDevice::Outputs forward(const HardwareDevice::Inputs& inputs) { return hw_.forward(inputs); }
  HardwareDevice::Outputs predict(const HardwareDevice::Inputs& inputs) { return hw_.predict(inputs); }

 private:
  HardwareDevice& hw_;
};

}  // namespace

HardwareSequence::HardwareSequence(std::shared_ptr<Device> device, const HardwareConstraints& constraints,
                                   const LayerList& layers, const std::vector<std::shared_ptr<Sequence::Pass>>& passes,
                                   std::vector<uint8_t> program)
    : device_(std::move(device)),
      constraints_(constraints),
      layers_(layers),
      passes_(passes),
      program_(std::move(program)) {}

// A sequence whose device has no board never loaded anything, so there is nothing to unload.
HardwareSequence::~HardwareSequence() {
  // The board views the program bytes it was loaded from: it must let go of
  // them before they are freed.
  if (!device_ || device_->hardware() == nullptr) return;
  Board board(*device_->hardware());
  // Exceptions are swallowed because a destructor that throws during stack unwinding would
  // terminate the process.
  try {
    unprogram_if_viewing(board, program_);
  } catch (const std::exception&) {
    // A board that fails now cannot be helped from a destructor.
  }
}

std::string HardwareSequence::name() const {
  if (layers_.empty()) {
    return "HW/";
  }
  return sequence_name("HW/", layers_.front()->get_name(), layers_.back()->get_name(), layers_.size());
}

std::vector<std::shared_ptr<const Tensor>> HardwareSequence::forward_samples(
    const std::vector<std::shared_ptr<const Tensor>>& inputs, const std::vector<int>* labels) {
  if (!device_ || !device_->hardware()) {
    throw std::runtime_error("An actual hardware device is required.");
  }
  Board board(*device_->hardware());
  // Only a sequence ending in a Dequantizer asks run_on_hardware to dequantize the outputs; an
  // empty layer list never does.
  const bool dequantize = !layers_.empty() && layers_.back()->params()->layer_type() == LayerType::Dequantizer;
  return run_on_hardware(board, program_, inputs, labels, dequantize, [this] { sync_learning_vars(); });
}

void HardwareSequence::sync_learning_vars() {
  const auto& last_pass = passes_.back();
  const std::shared_ptr<Layer> layer = last_mappable_layer(last_pass->layers);
  // Learned weights are read back only for a layer placed on exactly one component; a pass with no
  // mappable layer gets the same error.
  if (!layer || layer_mapping(*layer).components->size() != 1) {
    throw std::runtime_error("Learning is not supported for layers mapped on more than 1 NP.");
  }
  IpVersion generation = IpVersion::none;
  // Several product ids map onto each generation. Any id not listed here throws, rather than
  // reading the weights with another generation's recorder.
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
  // The recorder is given raw pointers to the device and to this sequence's own copy of the
  // constraints.
  const auto recorder = ip_implementations(generation).make_layer_recorder(device_.get(), &constraints_);
  recorder->sync_learning_vars(layer);
}

}  // namespace lumeq
