#pragma once

#include "mapping/hardware_constraints.h"
#include "mapping/layer_recorder.h"

namespace lumeq {

class Device;

namespace v2 {

// The second generation's recorder: every layer type that runs on its NPs
// or its HRC goes to its recording operation; input, merge, quantizer and
// dequantizer layers have no program of their own. The mapped layer and the
// next pass's first layer are read through their LayerMapping.
class LayerRecorderImpl : public LayerRecorder {
 public:
  LayerRecorderImpl(const Device& device, const HardwareConstraints& constraints)
      : device_(device), constraints_(constraints) {}

  std::unique_ptr<program::Record> record_layer(const Layer& layer, const Layer& first_layer,
                                                std::shared_ptr<Layer> next_layer, bool ib_spikes, bool ends_pass,
                                                const std::vector<hw::Ident>& excluded_nps, bool unused_nps,
                                                bool next_np_format) const override;
  // No on-chip learning on this generation: both throw.
  program::LearnRecordsPtr record_learning_layer(const Layer& layer, bool learn) const override;
  void sync_learning_vars(std::shared_ptr<Layer> layer) const override;

 private:
  const Device& device_;
  const HardwareConstraints& constraints_;
};

}  // namespace v2
}  // namespace lumeq
