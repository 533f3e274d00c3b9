#pragma once

#include "mapping/hardware_constraints.h"
#include "mapping/layer_recorder.h"

namespace lumeq {

class Device;

namespace wisp {

// The Wisp edition's recorder: a StatefulRecurrent layer records its whole
// TNP-R chain; input data, quantizers and dequantizers record nothing.
// There is no on-chip learning.
class LayerRecorderImpl : public LayerRecorder {
 public:
  LayerRecorderImpl(const Device& device, const HardwareConstraints* constraints)
      : device_(device), constraints_(constraints) {}

  std::unique_ptr<program::Record> record_layer(const Layer& layer, const Layer& sequence_first,
                                                std::shared_ptr<Layer> next_pass_first, bool first_of_later_pass,
                                                bool last_of_earlier_pass, const std::vector<hw::Ident>& idents,
                                                bool unused_nps, bool pads_for_next) const override;
  program::LearnRecordsPtr record_learning_layer(const Layer& layer, bool first_of_later_pass) const override;
  void sync_learning_vars(std::shared_ptr<Layer> layer) const override;

 private:
  const Device& device_;
  const HardwareConstraints* constraints_;  // not read: the records need the device only
};

}  // namespace wisp
}  // namespace lumeq
