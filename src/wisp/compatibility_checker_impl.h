#pragma once

#include <memory>
#include <vector>

#include "mapping/compatibility_checker.h"

namespace lumeq {
namespace wisp {

// The Wisp edition's checker: input data, quantizers and dequantizers pass
// through, StatefulRecurrent layers go to the TNP-R chain check, a
// WispPostProcessing reached on its own and every other layer are refused.
// The operations of the NP generations throw.
class CompatibilityCheckerImpl : public CompatibilityChecker {
 public:
  CompatibilityCheckerImpl(const Device& device, const HardwareConstraints* constraints)
      : CompatibilityChecker(&device, constraints) {}

  MappingStatus check_layer_compatibility(const Layer& layer, const Layer* previous,
                                          HwVersion version) const override;
  MappingStatus check_layer_sequence(std::vector<std::shared_ptr<Layer>>::const_iterator first,
                                     std::vector<std::shared_ptr<Layer>>::const_iterator last,
                                     HwVersion version) const override;
  MappingStatus check_layer_mappings(const Layer& layer, const std::vector<hw::Component>& components,
                                     bool new_pass) const override;
  bool is_sram_input_fit_single_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                       uint32_t fifo_size, uint8_t input_bits, uint32_t words_taken) const override;
  bool is_sram_input_fit_dual_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                     uint32_t fifo_size, uint8_t input_bits, uint32_t words_taken) const override;
  bool is_weights_size_fit_np(const Layer& layer, uint32_t filters) const override;
  NpSplitParamsInterface np_split_params(hw::Type type, const LayerParams& params) const override;
  bool check_fnp3_sram_size(const HardwareConstraints& constraints, const Layer& layer) const override;
};

}  // namespace wisp
}  // namespace lumeq
