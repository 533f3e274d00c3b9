// The first generation's layer recorder: the program record of each mapped
// layer by its type, the on-chip learning program, and the read-back of
// learned weights after a fit.
#pragma once

#include <memory>
#include <vector>

#include "mapping/hardware_constraints.h"
#include "mapping/layer_recorder.h"

namespace lumeq {

class Device;

namespace v1 {

class LayerRecorderImpl : public LayerRecorder {
 public:
  LayerRecorderImpl(const Device& device, const HardwareConstraints* constraints)
      : device_(device), constraints_(constraints) {}

  // InputConvolutional layers go to the HRC, FullyConnected ones to their
  // FNP, Convolutional and SeparableConvolutional ones to their CNPs;
  // `ib_spikes` sets the input-spike flag, `mesh_flag` the routing's mesh
  // flag, `nps` lists the NPs to leave out and `registers_only` asks for
  // the register images alone. `sequence_first` and the last flag are not
  // read. Throws std::runtime_error "Unsupported layer type: <n>." for
  // another layer.
  std::unique_ptr<program::Record> record_layer(const Layer& layer, const Layer& sequence_first,
                                                std::shared_ptr<Layer> next, bool ib_spikes, bool mesh_flag,
                                                const std::vector<hw::Ident>& nps, bool registers_only,
                                                bool pads_for_next) const override;
  program::LearnRecordsPtr record_learning_layer(const Layer& layer, bool ib_spikes) const override;
  // Throws std::runtime_error "An actual hardware device is required." for
  // a device without hardware, std::out_of_range for a layer without
  // components.
  void sync_learning_vars(std::shared_ptr<Layer> layer) const override;

 private:
  const Device& device_;
  const HardwareConstraints* constraints_;  // not read: the records need the device only
};

}  // namespace v1
}  // namespace lumeq
