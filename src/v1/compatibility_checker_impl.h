// The first generation's compatibility checker: whether a layer, a run of
// layers and a placement fit a first-generation device, and the fit queries
// of the NP allocator and the convolution splitter. The first silicon,
// Quill_v1, is refused for every layer.
#pragma once

#include <memory>
#include <vector>

#include "mapping/compatibility_checker.h"

namespace lumeq {
namespace v1 {

class CompatibilityCheckerImpl : public CompatibilityChecker {
 public:
  CompatibilityCheckerImpl(const Device& device, const HardwareConstraints* constraints)
      : CompatibilityChecker(&device, constraints) {}

  // InputConvolutional, FullyConnected, Convolutional and
  // SeparableConvolutional layers go to their own checks; every other layer
  // is refused. `previous` is not read.
  MappingStatus check_layer_compatibility(const Layer& layer, const Layer* previous,
                                          HwVersion version) const override;
  // A convolution with max pooling may neither end the run nor feed a
  // non-convolution layer of the run. `version` is not read.
  MappingStatus check_layer_sequence(std::vector<std::shared_ptr<Layer>>::const_iterator first,
                                     std::vector<std::shared_ptr<Layer>>::const_iterator last,
                                     HwVersion version) const override;
  // The placement rules of the layer's kind, then the input width of each
  // CNP (at most 32 once raised to a multiple of 4). `new_pass` is not read.
  MappingStatus check_layer_mappings(const Layer& layer, const std::vector<hw::Component>& components,
                                     bool new_pass) const override;
  bool is_sram_input_fit_single_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                       uint32_t fifo_size, uint8_t input_bits, uint32_t words_taken) const override;
  bool is_sram_input_fit_dual_buffer(hw::Type type, uint32_t height, uint32_t width, uint32_t channels,
                                     uint32_t fifo_size, uint8_t input_bits, uint32_t words_taken) const override;
  bool is_weights_size_fit_np(const Layer& layer, uint32_t filters) const override;
  NpSplitParamsInterface np_split_params(hw::Type type, const LayerParams& params) const override;
  bool check_fnp3_sram_size(const HardwareConstraints& constraints, const Layer& layer) const override;

  // The rules of one layer kind under the checker's own constraints, as
  // check_layer_compatibility applies them (cnp_constraint.h,
  // fnp_constraint.h).
  MappingStatus check_std_cnp_constraints(const Layer& layer, HwVersion version) const;
  MappingStatus check_sep_cnp_constraints(const Layer& layer, HwVersion version) const;
  MappingStatus check_fnp_common_constraints(const Layer& layer, HwVersion version) const;
};

}  // namespace v1
}  // namespace lumeq
