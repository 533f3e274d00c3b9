#pragma once

#include <memory>
#include <vector>

#include "mapping/compatibility_checker.h"

namespace lumeq {
namespace v2 {

// 100-bit weight words one NP needs for `filters` filters of a CNP or TNP-B
// layer. Throws std::invalid_argument "Unexpected layer type for CNP or
// TNP-B." for any other layer type.
uint32_t get_weights_100b_size(const Layer& layer, uint32_t filters);

// The second generation's checker: per layer type the rules of its NP
// family, plus the rules spanning layers of a sequence and the fit queries
// of the convolution splitter.
class CompatibilityCheckerImpl : public CompatibilityChecker {
 public:
  CompatibilityCheckerImpl(const Device& device, const HardwareConstraints& constraints)
      : CompatibilityChecker(&device, &constraints) {}

  MappingStatus check_layer_compatibility(const Layer& layer, const Layer* previous,
                                          HwVersion version) const override;
  MappingStatus check_layer_sequence(std::vector<std::shared_ptr<Layer>>::const_iterator begin,
                                     std::vector<std::shared_ptr<Layer>>::const_iterator end,
                                     HwVersion version) const override;
  MappingStatus check_layer_mappings(const Layer& layer, const std::vector<hw::Component>& components,
                                     bool new_pass) const override;
  // Throw std::runtime_error "Type of NP not supported." for NP types other
  // than CNP1, CNP2 and TNP_B.
  bool is_sram_input_fit_single_buffer(hw::Type np_type, uint32_t piece_rows, uint32_t piece_width,
                                       uint32_t piece_channels, uint32_t fifo_size, uint8_t piece_bits,
                                       uint32_t reserved) const override;
  bool is_sram_input_fit_dual_buffer(hw::Type np_type, uint32_t piece_rows, uint32_t piece_width,
                                     uint32_t piece_channels, uint32_t fifo_size, uint8_t piece_bits,
                                     uint32_t reserved) const override;
  bool is_weights_size_fit_np(const Layer& layer, uint32_t filters) const override;
  NpSplitParamsInterface np_split_params(hw::Type np_type, const LayerParams& params) const override;
  bool check_fnp3_sram_size(const HardwareConstraints& constraints, const Layer& layer) const override;

  // Activations the layer's NP family can apply, and the look-up tables a
  // LUT activation needs.
  MappingStatus check_supported_activation(const Layer& layer) const;
};

}  // namespace v2
}  // namespace lumeq
