// A run of layers mapped onto one device and turned into one program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapping/graph_utils.h"
#include "mapping/hardware_constraints.h"
#include "mapping/sequence.h"

namespace lumeq {

class Device;

class HardwareSequence : public ForwardableSequence {
 public:
  // Copies the constraints, the lists and the program bytes; shares the
  // device and the layers.
  HardwareSequence(std::shared_ptr<Device> device, const HardwareConstraints& constraints, const LayerList& layers,
                   const std::vector<std::shared_ptr<Sequence::Pass>>& passes, std::vector<uint8_t> program);
  HardwareSequence(const HardwareSequence&) = delete;
  HardwareSequence& operator=(const HardwareSequence&) = delete;
  // Unloads the program first when the device's board is viewing it.
  ~HardwareSequence() override;

  const std::vector<std::shared_ptr<Sequence::Pass>>& passes() const override { return passes_; }
  BackendType backend() const override { return BackendType::Hardware; }
  ByteView program() const override { return {program_.data(), program_.size()}; }
  ProgramParts program_parts() const override { return split_program(program()); }
  // "HW/" + first layer, then "-" + last layer when there are several.
  std::string name() const override;
  // Runs the samples on the device's board, loading the program when the
  // board holds another one. Throws std::runtime_error "An actual hardware
  // device is required." when the device has no board.
  std::vector<std::shared_ptr<const Tensor>> forward_samples(const std::vector<std::shared_ptr<const Tensor>>& inputs,
                                                             const std::vector<int>* labels) override;
  // Reads the learned weights of the last mappable layer of the last pass
  // back from the device into its variables.
  void sync_learning_vars();

  const std::shared_ptr<Device>& device() const { return device_; }
  const HardwareConstraints& constraints() const { return constraints_; }
  const LayerList& layers() const { return layers_; }

 private:
  std::shared_ptr<Device> device_;
  HardwareConstraints constraints_;
  LayerList layers_;
  std::vector<std::shared_ptr<Sequence::Pass>> passes_;
  std::vector<uint8_t> program_;
};

}  // namespace lumeq
