/*
 * Answers the generic checker's questions for first-generation hardware by forwarding them to the
 * free rule functions of this namespace, always passing the checker's own constraints(). A layer's
 * compatibility is decided by its layer type. A run of layers is scanned for convolutions with max
 * pooling that end the run or feed a layer of the run that is not a convolution. A placement is
 * checked first with the rules of its layer kind and then for the input width of every CNP
 * partition. The SRAM, weight and split queries ignore the hardware type and the FIFO and
 * word-count arguments.
 */
#include "v1/compatibility_checker_impl.h"

#include <algorithm>
#include <string>

#include "device/device.h"
#include "mapping/hw_basic_type.h"
#include "model/layer.h"
#include "v1/cnp_constraint.h"
#include "v1/cnp_memory_fit.h"
#include "v1/fnp_constraint.h"
#include "v1/hrc_constraint.h"

namespace lumeq {
namespace v1 {
namespace {

// The limit is compared with a CNP partition's first dimension after rounding it up to a multiple
// of 4 in check_layer_mappings.
constexpr uint32_t kMaxNpInputWidth = 32;

// A layer that can map on a CNP and pools by maximum; both checks of check_layer_sequence use this
// test.
bool convolution_with_max_pooling(const Layer& layer) {
  return layer.is_mappable_on(hw::BasicType::CNP) && layer.has_pooling(PoolType::Max);
}

// The first present inbound layer that is a convolution with max pooling.
std::shared_ptr<const Layer> max_pooling_inbound(const Layer& layer) {
  for (const auto& inbound : layer.inbound_layers()) {
    // Null inbound entries are skipped; only the first matching inbound is returned, even when
    // several match.
    if (inbound && convolution_with_max_pooling(*inbound)) {
      return inbound;
    }
  }
  return nullptr;
}

}  // namespace

MappingStatus CompatibilityCheckerImpl::check_layer_compatibility(const Layer& layer, const Layer*,
                                                                  HwVersion version) const {
  // The version test comes before the type switch, so on Quill_v1 every layer fails, whatever its
  // kind.
  if (version == Quill_v1) {
    return MappingStatus::layer_error(
        layer, "Quill_v1 is not supported on this version. Please install lumeq 2.0.5 instead.");
  }
  // InputConvolutional is checked without the version, and FullyConnected gets the constraints
  // passed in explicitly; the two convolution kinds go through the member wrappers at the end of
  // the file.
  switch (layer.params()->layer_type()) {
    case LayerType::Convolutional:
      return check_std_cnp_constraints(layer, version);
    case LayerType::SeparableConvolutional:
      return check_sep_cnp_constraints(layer, version);
    case LayerType::InputConvolutional:
      return check_input_convolutional_constraints(layer);
    case LayerType::FullyConnected:
      return check_fnp_constraints(*constraints(), layer, version);
    default:
      return MappingStatus::layer_error(layer, "Unsupported layer type on Lumeq v1.");
  }
}

MappingStatus CompatibilityCheckerImpl::check_layer_sequence(std::vector<std::shared_ptr<Layer>>::const_iterator first,
                                                             std::vector<std::shared_ptr<Layer>>::const_iterator last,
                                                             HwVersion) const {
  // An empty run passes; this also keeps `last - 1` from being dereferenced on an empty range.
  if (first == last) {
    return MappingStatus::success();
  }
  const Layer& tail = **(last - 1);
  // The tail is tested before the scan, so a run ending in such a layer reports the tail rather
  // than any other offending layer.
  if (convolution_with_max_pooling(tail)) {
    return MappingStatus::layer_error(
        tail, "A convolutional or separable convolutional layer with max pooling cannot be the last layer of a "
              "sequence.");
  }
  // CNP-mappable layers are skipped, so a max-pooling convolution feeding another convolution is
  // accepted.
  for (auto it = first; it != last; ++it) {
    const Layer& layer = **it;
    if (layer.is_mappable_on(hw::BasicType::CNP)) {
      continue;
    }
    const std::shared_ptr<const Layer> inbound = max_pooling_inbound(layer);
    // The inbound counts only if it lies in [first, last), compared by pointer; a max-pooling
    // convolution from another run that feeds this layer is not reported here.
    const bool in_run =
        inbound && std::any_of(first, last, [&](const std::shared_ptr<Layer>& l) { return l.get() == inbound.get(); });
    if (in_run) {
      return MappingStatus::layer_error(
          layer, "A convolutional or separable convolutional layer with max pooling must be followed by another "
                 "convolutional or separable convolutional layer. Layer '" +
                     inbound->get_name() + "' has max pooling.");
    }
  }
  return MappingStatus::success();
}

MappingStatus CompatibilityCheckerImpl::check_layer_mappings(const Layer& layer,
                                                             const std::vector<hw::Component>& components,
                                                             bool) const {
  // The switch only chooses the kind-specific check; InputConvolutional and FullyConnected have
  // none here and go straight to the width scan.
  MappingStatus status = MappingStatus::success();
  switch (layer.params()->layer_type()) {
    case LayerType::Convolutional:
      status = check_std_cnp_mappings(layer, components, device()->version());
      break;
    case LayerType::SeparableConvolutional:
      status = check_sep_cnp_mappings(layer, components);
      break;
    case LayerType::InputConvolutional:
    case LayerType::FullyConnected:
      break;
    default:
      status = MappingStatus::layer_error(layer, "unknown Layer type.");
  }
  // A failed kind check is returned before the width scan runs.
  if (status.failed) {
    return status;
  }
  for (const hw::Component& component : components) {
    const auto partition = component.spatial_partition();
    // Only CNP1 and CNP2 components that carry a spatial partition are measured.
    if ((component.type != hw::Type::CNP1 && component.type != hw::Type::CNP2) || !partition) {
      continue;
    }
    // Example: a first dimension of 30 becomes 33 / 4 * 4 = 32, which passes; 33 becomes 36 / 4 *
    // 4 = 36, which fails.
    const uint32_t width = (partition->shape[0] + 3) / 4 * 4;
    // The loop does not stop at a failure, so when several components are too wide the reported
    // width is that of the last one.
    if (width > kMaxNpInputWidth) {
      status = MappingStatus::layer_error(layer, "The input length " + std::to_string(width) +
                                                     " exceeds the maximum value for NP input width: " +
                                                     std::to_string(kMaxNpInputWidth) + ".");
    }
  }
  return status;
}

bool CompatibilityCheckerImpl::is_sram_input_fit_single_buffer(hw::Type, uint32_t height, uint32_t width,
                                                               uint32_t channels, uint32_t, uint8_t input_bits,
                                                               uint32_t) const {
  return is_cnp_input_fit_single_buffer(*constraints(), height, width, channels, input_bits);
}

bool CompatibilityCheckerImpl::is_sram_input_fit_dual_buffer(hw::Type, uint32_t height, uint32_t width,
                                                             uint32_t channels, uint32_t, uint8_t input_bits,
                                                             uint32_t) const {
  return is_cnp_input_fit_dual_buffer(*constraints(), height, width, channels, input_bits);
}

bool CompatibilityCheckerImpl::is_weights_size_fit_np(const Layer& layer, uint32_t filters) const {
  return check_weights_size_fit_cnp(*constraints(), layer, filters);
}

NpSplitParamsInterface CompatibilityCheckerImpl::np_split_params(hw::Type, const LayerParams& params) const {
  return cnp_np_split_params(params);
}

// The namespace qualifier is needed because the member's own name hides the free function;
// unqualified, this call would resolve to the member itself.
bool CompatibilityCheckerImpl::check_fnp3_sram_size(const HardwareConstraints& constraints,
                                                    const Layer& layer) const {
  return v1::check_fnp3_sram_size(constraints, layer);
}

// The v1:: qualifier selects the free function, which takes the constraints as its first argument,
// instead of this member of the same name.
MappingStatus CompatibilityCheckerImpl::check_std_cnp_constraints(const Layer& layer, HwVersion version) const {
  return v1::check_std_cnp_constraints(*constraints(), layer, version);
}

MappingStatus CompatibilityCheckerImpl::check_sep_cnp_constraints(const Layer& layer, HwVersion version) const {
  return v1::check_sep_cnp_constraints(*constraints(), layer, version);
}

MappingStatus CompatibilityCheckerImpl::check_fnp_common_constraints(const Layer& layer, HwVersion version) const {
  return v1::check_fnp_common_constraints(*constraints(), layer, version);
}

}  // namespace v1
}  // namespace lumeq
