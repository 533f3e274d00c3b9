#pragma once

#include <memory>
#include <vector>

#include "mapping/hardware_constraints.h"
#include "mapping/hw_component.h"
#include "mapping/hw_type.h"
#include "mapping/hw_version.h"
#include "mapping/mapping_status.h"
#include "mapping/np_split_params.h"

namespace lumeq {

class Device;
class Layer;
class LayerParams;

// Whether layers, runs of layers and placements can be mapped on one IP
// generation, and whether pieces of a layer fit a neural processor. A layer
// that does not fit is a failed status or a false answer, never an
// exception. The device and the constraints are borrowed from the
// IpVersionSpecificHardwareBackend that made the checker.
class CompatibilityChecker {
 public:
  CompatibilityChecker(const Device* device, const HardwareConstraints* constraints)
      : device_(device), constraints_(constraints) {}
  CompatibilityChecker(const CompatibilityChecker&) = delete;
  CompatibilityChecker& operator=(const CompatibilityChecker&) = delete;
  virtual ~CompatibilityChecker() = default;

  // Can the layer be mapped on this generation at all. `previous` is its
  // first inbound layer, null for the first layer of a run.
  virtual MappingStatus check_layer_compatibility(const Layer& layer, const Layer* previous,
                                                  HwVersion version) const = 0;
  // The rules about consecutive layers of the run [first, last).
  virtual MappingStatus check_layer_sequence(std::vector<std::shared_ptr<Layer>>::const_iterator first,
                                             std::vector<std::shared_ptr<Layer>>::const_iterator last,
                                             HwVersion version) const = 0;
  // Can the layer run on the components it was given.
  virtual MappingStatus check_layer_mappings(const Layer& layer, const std::vector<hw::Component>& components,
                                             bool new_pass) const = 0;
  // Does an NP's input piece (height x width x channels) fit its input
  // memory as one buffer, or as each of two buffers.
  virtual bool is_sram_input_fit_single_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                               uint32_t fifo_size, uint8_t input_bits,
                                               uint32_t words_taken) const = 0;
  virtual bool is_sram_input_fit_dual_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                             uint32_t fifo_size, uint8_t input_bits, uint32_t words_taken) const = 0;
  // Do the weights of `filters` filters of the layer fit one NP.
  virtual bool is_weights_size_fit_np(const Layer& layer, uint32_t filters) const = 0;
  virtual NpSplitParamsInterface np_split_params(hw::Type type, const LayerParams& params) const = 0;
  virtual bool check_fnp3_sram_size(const HardwareConstraints& constraints, const Layer& layer) const = 0;

  // check_fnp3_sram_size with the checker's own constraints.
  bool is_fnp3_compatible(const Layer& layer) const { return check_fnp3_sram_size(*constraints_, layer); }

  const Device* device() const { return device_; }
  const HardwareConstraints* constraints() const { return constraints_; }

 private:
  const Device* device_;
  const HardwareConstraints* constraints_;
};

}  // namespace lumeq
