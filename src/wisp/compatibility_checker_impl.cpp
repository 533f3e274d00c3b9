/*
 * Decides mappability of one layer for the Wisp edition. A WispPostProcessing seen here is
 * refused. A TNP-R-mappable layer gets the chain check starting at itself. Input data, quantizers
 * and dequantizers pass, and any other type fails. Sequence and mapping checks always succeed. The
 * NP buffer, weight, split and FNP3 queries throw std::runtime_error, so callers get an exception
 * on Wisp instead of an answer.
 */
#include "wisp/compatibility_checker_impl.h"

#include <stdexcept>

#include "model/layer.h"
#include "wisp/tnp_r_chain.h"
#include "wisp/tnp_r_constraint.h"

namespace lumeq {
namespace wisp {

MappingStatus CompatibilityCheckerImpl::check_layer_compatibility(const Layer& layer, const Layer*,
                                                                  HwVersion) const {
  if (is_post_processing(layer)) {
    // A stage that passes the TNP-R check is carried in the pass of its
    // chain's first layer and never reaches here. Reaching here, its chain
    // went elsewhere, and the stage alone holds no TNP-R to run on.
    return MappingStatus::layer_error(
        layer, "A WispPostProcessing runs on the TNP-R only at the end of its StatefulRecurrent chain.");
  }
  // The layer is taken as the start of its chain. check_tnp_r_constraints walks forward from it
  // through the following TNP-R layers to the closing Dequantizer or WispPostProcessing, so this
  // one status covers the whole chain.
  if (layer.is_mappable_on(hw::BasicType::TNP_R)) {
    return check_tnp_r_constraints(*constraints(), layer);
  }
  switch (layer.params()->layer_type()) {
    case LayerType::InputData:
    case LayerType::Dequantizer:
    case LayerType::Quantizer: return MappingStatus::success();
    default: return MappingStatus::layer_error(layer, "Unsupported layer type on Wisp.");
  }
}

// No cross-layer rule is checked here, because every chain rule is applied from the chain's first
// layer in check_layer_compatibility.
MappingStatus CompatibilityCheckerImpl::check_layer_sequence(std::vector<std::shared_ptr<Layer>>::const_iterator,
                                                             std::vector<std::shared_ptr<Layer>>::const_iterator,
                                                             HwVersion) const {
  return MappingStatus::success();
}

MappingStatus CompatibilityCheckerImpl::check_layer_mappings(const Layer&, const std::vector<hw::Component>&,
                                                             bool) const {
  return MappingStatus::success();
}

// Like the five methods after it, this throws rather than returning false or a default.
bool CompatibilityCheckerImpl::is_sram_input_fit_single_buffer(hw::Type, uint32_t, uint32_t, uint32_t, uint32_t,
                                                               uint8_t, uint32_t) const {
  throw std::runtime_error("No single buffer mode on Wisp.");
}

bool CompatibilityCheckerImpl::is_sram_input_fit_dual_buffer(hw::Type, uint32_t, uint32_t, uint32_t, uint32_t,
                                                             uint8_t, uint32_t) const {
  throw std::runtime_error("No dual buffer mode on Wisp.");
}

bool CompatibilityCheckerImpl::is_weights_size_fit_np(const Layer&, uint32_t) const {
  throw std::runtime_error("No NP on Wisp.");
}

NpSplitParamsInterface CompatibilityCheckerImpl::np_split_params(hw::Type, const LayerParams&) const {
  throw std::runtime_error("Cannot split TNP-R.");
}

bool CompatibilityCheckerImpl::check_fnp3_sram_size(const HardwareConstraints&, const Layer&) const {
  throw std::runtime_error("No FNP3 on Wisp.");
}

}  // namespace wisp
}  // namespace lumeq
