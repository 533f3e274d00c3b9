/*
 * Checks whether single layers, runs of layers and their hardware placements fit the second device
 * generation, and answers the memory-fit queries the convolution splitter asks. A per-layer check
 * runs the bitwidth and activation checks, then dispatches on layer type to the constraint checker
 * of its NP family. A sequence check walks a run given as an iterator range and returns at the
 * first broken rule, so later rules may assume earlier ones hold. The fit queries turn a layer or
 * piece into sizes through the weight and input formatting helpers and compare them with the
 * HardwareConstraints the checker holds.
 */
#include "v2/compatibility_checker_impl.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "device/device.h"
#include "mapping/graph_utils.h"
#include "model/bitwidth.h"
#include "model/layer.h"
#include "v2/cnp_constraint.h"
#include "v2/cnp_weights_formatting.h"
#include "v2/fnp_constraint.h"
#include "v2/fnp_memory_formatting.h"
#include "v2/hrc_constraint.h"
#include "v2/memory_sizer_impl.h"
#include "v2/merge_constraint.h"
#include "v2/tnp_b_constraint.h"
#include "v2/tnp_b_weights_formatting.h"

namespace lumeq {
namespace v2 {

namespace {

using LayerIter = std::vector<std::shared_ptr<Layer>>::const_iterator;

// Largest CNP input width, compared after the spatial partition's first dimension is rounded up to
// a multiple of 4.
constexpr uint32_t kMaxNpInputWidth = 64;
// Most hardware components the first layer of a pass may be spread over.
constexpr size_t kMaxFirstLayerComponents = 127;

LayerType type_of(const Layer& layer) { return layer.params()->layer_type(); }

// Narrows the parameter value to uint32_t; it is used for kernel sizes, bit widths and fifo sizes.
uint32_t param(const Layer& layer, const char* key) { return static_cast<uint32_t>(layer.params()->get(key)); }

bool can_map_on(const Layer& layer, hw::BasicType type) { return layer.is_mappable_on(type); }

// Turns the numeric activation parameter into a name for error messages; a missing parameter
// becomes -1 and, like any other unlisted value, reads "Unknown".
const char* activation_name(const Layer& layer) {
  const LayerParams& params = *layer.params();
  switch (params.has("activation") ? params.get("activation") : -1) {
    case 0: return "NoActivation";
    case 1: return "ReLU";
    case 2: return "LUT";
    default: return "Unknown";
  }
}

// The rules of the layer's own type; `known` is cleared for a type this
// generation does not map.
MappingStatus layer_type_rules(const HardwareConstraints& c, const Layer& layer, const Layer* previous,
                               bool* known) {
  *known = true;
  // Layer types with no NP constraints pass at once. Dense1D is the only rule given the previous
  // layer, because that layer decides whether its input is flattened.
  switch (type_of(layer)) {
    case LayerType::InputData:
    case LayerType::Dequantizer:
    case LayerType::Quantizer: return MappingStatus::success();
    case LayerType::Add: return check_add_constraints(layer);
    case LayerType::Concatenate: return check_concatenate_constraints(layer);
    case LayerType::Conv2D: return check_conv2d_constraints(c, layer);
    case LayerType::InputConv2D: return check_input_conv2d_constraints(layer);
    case LayerType::DepthwiseConv2D: return check_dwconv2d_constraints(c, layer);
    case LayerType::Conv2DTranspose: return check_conv2dtranspose_constraints(c, layer);
    case LayerType::DepthwiseConv2DTranspose: return check_dwconv2dtranspose_constraints(c, layer);
    case LayerType::BufferTempConv: return check_buffer_temp_conv_constraints(c, layer);
    case LayerType::DepthwiseBufferTempConv: return check_depthwise_buffer_temp_conv_constraints(c, layer);
    case LayerType::Dense1D: return check_fnp_constraints(c, layer, previous);
    // The success returned here is never used: the caller sees known cleared and reports the layer
    // as unsupported.
    default: *known = false; return MappingStatus::success();
  }
}

// Compares by identity over the run; an inbound layer outside [begin, end) belongs to another
// sequence.
bool in_run(LayerIter begin, LayerIter end, const Layer* layer) {
  return std::any_of(begin, end, [&](const std::shared_ptr<Layer>& l) { return l.get() == layer; });
}

// The first inbound layer of `layer` that meets `condition`, or null.
template <class Condition>
std::shared_ptr<const Layer> first_inbound(const Layer& layer, Condition condition) {
  // Null inbound entries are skipped instead of being passed to the condition.
  for (const auto& inbound : layer.inbound_layers()) {
    if (inbound && condition(*inbound)) return inbound;
  }
  return nullptr;
}

// Rule 4: without activation, wide outputs must leave the accumulator
// unscaled.
MappingStatus unscaled_output_rule(const Layer& last) {
  // Only a layer with no activation and more than 8 output bits is checked; an 8-bit or activated
  // layer passes whatever its scales and shift.
  if (last.has_activation() || last.output_bits() <= 8) {
    return MappingStatus::success();
  }
  const Variables& vars = last.variables();
  const auto scales = vars.has("output_scales") ? vars.get("output_scales") : nullptr;
  const auto shift = vars.has("output_shift") ? vars.get("output_shift") : nullptr;
  // check_type runs on each present variable before its data is read as uint8_t or int8_t; a
  // missing variable imposes no rule. The shift is tested before the scales, so a layer breaking
  // both reports the shift.
  if (scales) scales->check_type<uint8_t>();
  if (shift) {
    shift->check_type<int8_t>();
    const auto* values = shift->data<int8_t>();
    if (std::any_of(values, values + shift->size(), [](int8_t v) { return v != 0; })) {
      return MappingStatus::layer_error(last, "Without activation output_shift should be 0.");
    }
  }
  if (scales) {
    const auto* values = scales->data<uint8_t>();
    if (std::any_of(values, values + scales->size(), [](uint8_t v) { return v != 1; })) {
      return MappingStatus::layer_error(last, "Without activation output_scales should be 1.");
    }
  }
  return MappingStatus::success();
}

// Rule 5: what may follow what inside the run.
struct NeighbourRule {
  // Picks the layers the rule constrains.
  bool (*applies)(const Layer& layer);
  // Marks an inbound layer that may not feed such a layer.
  bool (*inbound_breaks)(const Layer& inbound);
  // Message text placed before and after the offending inbound layer's name.
  const char* before;
  const char* after;
};

// A layer on neither CNP nor TNP-B may not be fed by a CNP layer with max pooling. A CNP layer may
// not be fed by an FNP layer. An FNP layer may not be fed by a Merge layer. For each rule only the
// first matching inbound is examined.
const NeighbourRule kNeighbourRules[] = {
    {[](const Layer& x) { return !can_map_on(x, hw::BasicType::CNP) && !can_map_on(x, hw::BasicType::TNP_B); },
     [](const Layer& in) { return can_map_on(in, hw::BasicType::CNP) && in.has_pooling(PoolType::Max); },
     "Any layer with max pooling must be followed by a layer mapped on a CNP or a TNP-B. Layer '",
     "' has max pooling."},
    {[](const Layer& x) { return can_map_on(x, hw::BasicType::CNP); },
     [](const Layer& in) { return can_map_on(in, hw::BasicType::FNP); },
     "A layer mapped on FNP cannot be directly followed by a layer mapped on CNP due to incompatible data "
     "processing requirements. Layer '",
     "' is mappable on FNP."},
    {[](const Layer& x) { return can_map_on(x, hw::BasicType::FNP); },
     [](const Layer& in) { return can_map_on(in, hw::BasicType::Merge); },
     "Dense layer can't have Add/Concat as inbound. Layer '", "' is a Add/Concat."},
};

// Rules are tried in table order for each layer, then its outbound count, and the first failure is
// returned.
MappingStatus neighbour_rules(LayerIter begin, LayerIter end) {
  for (auto it = begin; it != end; ++it) {
    const Layer& x = **it;
    for (const NeighbourRule& rule : kNeighbourRules) {
      if (!rule.applies(x)) continue;
      const auto inbound = first_inbound(x, rule.inbound_breaks);
      // A matching inbound outside the run does not break the rule; for example, a CNP layer whose
      // FNP inbound ends an earlier sequence passes.
      if (inbound && in_run(begin, end, inbound.get())) {
        return MappingStatus::layer_error(x, rule.before + inbound->get_name() + rule.after);
      }
    }
    const size_t outbounds = x.outbound_layers().size();
    // One or two outbound layers are accepted; three or more fail.
    if (outbounds > 2) {
      return MappingStatus::layer_error(
          x, "Layer has " + std::to_string(outbounds) + " outbounds. A maximum of 2 outbounds is supported.");
    }
  }
  return MappingStatus::success();
}

// Rule 9: the second input of a Concatenate, when it also feeds other
// layers, must be the deeper one.
MappingStatus concatenate_second_input_rule(LayerIter begin, LayerIter end) {
  for (auto it = begin; it != end; ++it) {
    const std::shared_ptr<Layer>& y = *it;
    const auto outbounds = y->outbound_layers();
    const auto is_concat = [](const std::shared_ptr<Layer>& l) { return type_of(*l) == LayerType::Concatenate; };
    // Only a layer with at least two outbounds, one of them a Concatenate, is checked.
    if (outbounds.size() < 2 || std::none_of(outbounds.begin(), outbounds.end(), is_concat)) continue;
    // Depths are memoised per checked layer and shared across all its Concatenate outbounds.
    DepthMemo depths;
    for (const auto& concat : outbounds) {
      if (!is_concat(concat)) continue;
      const auto inbounds = concat->inbound_layers();
      // Only Concatenates that take y as their second inbound matter.
      if (inbounds.size() < 2 || inbounds[1] != y) continue;
      // Fails when the first inbound is shallower than y: depths 3 and 5 fail, while equal depths
      // pass.
      if (get_layer_depth(inbounds[0], &depths) < get_layer_depth(y, &depths)) {
        return MappingStatus::layer_error(*y, "Is the second input of a Concat, it can't have multiple outputs.");
      }
    }
  }
  return MappingStatus::success();
}

// Sizes the input piece with the CNP or TNP-B input formula, passing fifo_size + 1 for TNP-B. It
// then compares that size plus the words already reserved with the buffer capacity.
bool input_fits(hw::Type np_type, uint32_t capacity, uint32_t rows, uint32_t width, uint32_t channels,
                uint32_t fifo_size, uint8_t bits, uint32_t reserved) {
  uint64_t need = 0;
  switch (np_type) {
    case hw::Type::CNP1:
    case hw::Type::CNP2: need = cnp_input_32b_size(bits, width, channels, rows); break;
    case hw::Type::TNP_B: need = tnp_b_input_32b_size(bits, width, channels, rows, fifo_size + 1); break;
    default: throw std::runtime_error("Type of NP not supported.");
  }
  // Compared wide: a reservation above the capacity leaves no room.
  return need + reserved <= capacity;
}

}  // namespace

// Dispatches on type to the matching size formula. Ordinary convolutions take the input channel
// count from dimension 2 of the first input, and depthwise ones treat filters as channels.
// Temporal convolutions use fifo_size where the others use kernel_size.
uint32_t get_weights_100b_size(const Layer& layer, uint32_t filters) {
  switch (type_of(layer)) {
    case LayerType::Conv2D:
    case LayerType::Conv2DTranspose:
      return conv2d_cnp_formatted_weight_100b_size(param(layer, "kernel_size"), filters,
                                                   layer.input_dimensions().at(0)[2],
                                                   static_cast<uint8_t>(param(layer, "weights_bits")));
    case LayerType::DepthwiseConv2D:
    case LayerType::DepthwiseConv2DTranspose:
      return dwc_ch_cont_100b_size(param(layer, "kernel_size"), filters,
                                   static_cast<uint8_t>(param(layer, "weights_bits")));
    case LayerType::BufferTempConv:
      return buffer_temp_conv_tnp_formatted_weight_100b_size(param(layer, "fifo_size"), filters,
                                                             layer.input_dimensions().at(0)[2]);
    case LayerType::DepthwiseBufferTempConv:
      return depthwise_buffer_temp_conv_tnp_formatted_weight_100b_size(param(layer, "fifo_size"), filters);
    default: throw std::invalid_argument("Unexpected layer type for CNP or TNP-B.");
  }
}

// An activation is refused only on layers mappable on neither CNP nor HRC, and only when it is not
// ReLU. A LUT activation also needs look-up tables on every NP of the mesh. Both errors can be
// returned together.
MappingStatus CompatibilityCheckerImpl::check_supported_activation(const Layer& layer) const {
  MappingStatus result = MappingStatus::success();
  if (!can_map_on(layer, hw::BasicType::CNP) && !can_map_on(layer, hw::BasicType::HRC) && layer.has_activation() &&
      !layer.has_activation(ActivationType::ReLU)) {
    result += MappingStatus::layer_error(
        layer, std::string("Does not support activation type '") + activation_name(layer) + "'.");
  }
  if (layer.has_activation(ActivationType::LUT) && !device()->mesh().has_lut_on_all_nps()) {
    result += MappingStatus::layer_error(layer, "Lookup tables are missing on some NPs.");
  }
  return result;
}

MappingStatus CompatibilityCheckerImpl::check_layer_compatibility(const Layer& layer, const Layer* previous,
                                                                  HwVersion) const {
  MappingStatus result = MappingStatus::success();
  // Each named variable is checked against its bit width, for example output_shift against 6 bits,
  // and all errors accumulate in result.
  static const std::pair<int, const char*> kBitwidths[] = {
      {3, "input_shift"}, {5, "max_value_shift"}, {5, "bias_shift"}, {6, "output_shift"}, {8, "output_scales"}};
  for (const auto& bitwidth : kBitwidths) {
    result += check_bitwidth(layer, bitwidth.first, bitwidth.second, false);
  }
  result += check_supported_activation(layer);
  bool known = true;
  // For an unknown type, the bitwidth and activation errors gathered so far are dropped in favour
  // of a single unsupported-type error.
  const MappingStatus rules = layer_type_rules(*constraints(), layer, previous, &known);
  if (!known) {
    return MappingStatus::layer_error(layer, "Unsupported layer type on Lumeq v2.");
  }
  result += rules;
  return result;
}

MappingStatus CompatibilityCheckerImpl::check_layer_sequence(LayerIter begin, LayerIter end, HwVersion) const {
  // An empty run has nothing to check.
  if (begin == end) {
    return MappingStatus::success();
  }
  const Layer& first = **begin;
  // A Merge layer cannot open the run.
  if (can_map_on(first, hw::BasicType::Merge)) {
    return MappingStatus::layer_error(first, "Can't be the first layer of the sequence.");
  }
  const auto dequantizer =
      std::find_if(begin, end, [](const std::shared_ptr<Layer>& l) { return type_of(*l) == LayerType::Dequantizer; });
  if (dequantizer == begin) {
    return MappingStatus::layer_error(**dequantizer, "Can't start a sequence with a Dequantizer.");
  }
  // A Dequantizer is accepted only as the last element. Because find_if returns the first one, a
  // run holding two also fails here.
  if (dequantizer != end && dequantizer + 1 != end) {
    return MappingStatus::layer_error(**dequantizer, "Only 1 Dequantizer at the end of the model is supported.");
  }
  // This is the last computing layer, the one before a trailing Dequantizer. The run then holds at
  // least two layers, since a Dequantizer at begin was refused.
  const Layer& last = dequantizer != end ? **(end - 2) : **(end - 1);
  if (last.has_pooling(PoolType::Max)) {
    return MappingStatus::layer_error(last, "A layer with max pooling cannot be the last layer of a sequence.");
  }
  MappingStatus status = unscaled_output_rule(last);
  if (status.failed) return status;
  status = neighbour_rules(begin, end);
  if (status.failed) return status;
  if (can_map_on(first, hw::BasicType::HRC) && first.outbound_layers().size() > 1) {
    return MappingStatus::layer_error(first, "A layer mapped on HRC supports 1 outbound only.");
  }
  // More than one branch leaving the run means a skip connection was cut badly.
  if (get_out_branches_count(LayerList(begin, end)) > 1) {
    return MappingStatus::failure("", "Bad mapping on skip connection. Several branches.");
  }
  // Unlike last above, this is the real last element, the Dequantizer when there is one.
  const Layer& run_last = **(end - 1);
  if (can_map_on(run_last, hw::BasicType::Merge)) {
    return MappingStatus::layer_error(run_last,
                                      "Bad mapping on skip connection. No valid merge layer. Add layer requires an "
                                      "outbound that is mappable on a CNP.");
  }
  return concatenate_second_input_rule(begin, end);
}

MappingStatus CompatibilityCheckerImpl::check_layer_mappings(const Layer& layer,
                                                             const std::vector<hw::Component>& components,
                                                             bool new_pass) const {
  // Counts SKIP_DMA_STORE components across the layer's placement; only one is allowed.
  size_t stores = 0;
  for (const hw::Component& component : components) {
    if (component.type == hw::Type::CNP1 || component.type == hw::Type::CNP2) {
      const auto partition = component.spatial_partition();
      // Rounds the first partition dimension up to a multiple of 4: 61 becomes 64 and passes,
      // while 65 becomes 68 and fails. A component with no partition or an empty shape counts as
      // width 0.
      const uint32_t width = partition && !partition->shape.empty() ? (partition->shape[0] + 3) / 4 * 4 : 0;
      if (width > kMaxNpInputWidth) {
        return MappingStatus::layer_error(layer, "The input length " + std::to_string(width) +
                                                     " exceeds the maximum value for NP input width: " +
                                                     std::to_string(kMaxNpInputWidth) + ".");
      }
    }
    stores += component.type == hw::Type::SKIP_DMA_STORE ? 1 : 0;
  }
  if (stores > 1) {
    return MappingStatus::layer_error(
        layer, "A layer which outputs directly to one skip dma and another skipdma via dual outputs is not supported.");
  }
  // A layer continuing a pass needs only the width and skip-store checks.
  if (!new_pass) {
    return MappingStatus::success();
  }
  if (components.size() > kMaxFirstLayerComponents) {
    return MappingStatus::layer_error(layer, "First layer of pass exceeds the maximum of " +
                                                 std::to_string(kMaxFirstLayerComponents) +
                                                 " hardware components. Needs " + std::to_string(components.size()) +
                                                 ".");
  }
  // A TNP-B layer cannot start a pass, whatever its component count.
  if (can_map_on(layer, hw::BasicType::TNP_B)) {
    return MappingStatus::layer_error(layer, "A TNP-B layer cannot be the first layer of a pass.");
  }
  return MappingStatus::success();
}

bool CompatibilityCheckerImpl::is_sram_input_fit_single_buffer(hw::Type np_type, uint32_t piece_rows,
                                                               uint32_t piece_width, uint32_t piece_channels,
                                                               uint32_t fifo_size, uint8_t piece_bits,
                                                               uint32_t reserved) const {
  // Same query as the dual-buffer one, but against the single-buffer capacity.
  return input_fits(np_type, constraints()->input_sram_single_buffer_words, piece_rows, piece_width, piece_channels,
                    fifo_size, piece_bits, reserved);
}

bool CompatibilityCheckerImpl::is_sram_input_fit_dual_buffer(hw::Type np_type, uint32_t piece_rows,
                                                             uint32_t piece_width, uint32_t piece_channels,
                                                             uint32_t fifo_size, uint8_t piece_bits,
                                                             uint32_t reserved) const {
  return input_fits(np_type, constraints()->input_sram_dual_buffer_words, piece_rows, piece_width, piece_channels,
                    fifo_size, piece_bits, reserved);
}

// A layer fits when both its row and its total fit. The row is one channel container for ordinary
// and BufferTempConv layers, the whole total for depthwise convolutions, and is not limited for
// DepthwiseBufferTempConv.
bool CompatibilityCheckerImpl::is_weights_size_fit_np(const Layer& layer, uint32_t filters) const {
  const uint32_t total = get_weights_100b_size(layer, filters);
  uint32_t row = 0;
  switch (type_of(layer)) {
    case LayerType::Conv2D:
    case LayerType::Conv2DTranspose:
      row = conv2d_ch_cont_100b_size(param(layer, "kernel_size"), filters,
                                     static_cast<uint8_t>(param(layer, "weights_bits")));
      break;
    case LayerType::BufferTempConv: row = buffer_temp_conv_ch_cont_100b_size(filters); break;
    case LayerType::DepthwiseBufferTempConv: break;  // no row limit
    default: row = total; break;
  }
  // Rows above 0x3FFFF words are refused before the total is compared with cnp_weight_words.
  if (row > 0x3FFFF) {
    return false;
  }
  return total <= constraints()->cnp_weight_words;
}

NpSplitParamsInterface CompatibilityCheckerImpl::np_split_params(hw::Type np_type, const LayerParams& params) const {
  const auto optional = [&](const char* key) { return params.has(key) ? static_cast<uint32_t>(params.get(key)) : 0u; };
  // Each side gets a halo of kernel_size / 2: 1 for a 3x3 kernel, 2 for 5x5. TNP-B gets no halo
  // and never reads kernel_size.
  const uint32_t halo = np_type == hw::Type::TNP_B ? 0 : static_cast<uint32_t>(params.get("kernel_size")) / 2;
  NpSplitParamsInterface result;
  result.margin_left = halo;
  result.margin_right = halo;
  result.margin_top = halo;
  result.margin_bottom = halo;
  result.pool_type = optional("pool_type");
  result.pool_width = optional("pool_size");
  // Pooling is taken as square, and missing pooling or filter parameters become 0.
  result.pool_height = result.pool_width;
  result.filters = optional("filters");
  return result;
}

bool CompatibilityCheckerImpl::check_fnp3_sram_size(const HardwareConstraints& constraints, const Layer& layer) const {
  // Uses the constraints passed in, not the ones the checker holds.
  return get_fnp_sram_size(layer) <= constraints.fnp3_sram_words;
}

}  // namespace v2
}  // namespace lumeq
