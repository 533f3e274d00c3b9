/*
 * Checks Convolutional and SeparableConvolutional layers against the first-generation CNP limits
 * and against how their pieces are spread over NPs. Each check feeds conditions and their messages
 * to a LayerRules and returns its status, and statuses of sub-checks are merged with +=. The
 * common geometry rules gate the kind-specific ones, and those stop early once a group has failed,
 * so later rules are judged only on parameters that passed. Pooling rules branch on pool_type, and
 * placement rules look at whether any component carries a non-zero spatial partition.
 */
#include "v1/cnp_constraint.h"

#include <algorithm>
#include <string>

#include "layers/convolutional.h"
#include "layers/has_geometry.h"
#include "v1/cnp_memory_fit.h"
#include "v1/layer_rules.h"

namespace lumeq {
namespace v1 {
namespace {

using std::to_string;

constexpr uint32_t kMaxInputSize = 4096;
constexpr uint32_t kMaxInputChannels = 2048;
constexpr uint32_t kMaxFilters = 2048;
constexpr uint32_t kMaxAveragePoolingWidth = 32;
constexpr uint32_t kMinAveragePoolingRows = 3;
// The whole input of a global average pooling must fit one CNP.
constexpr uint32_t kAveragePoolingInputWords = 10752;

// A linear search, so an empty list allows nothing.
bool is_one_of(int value, std::initializer_list<int> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// True when at least one component has a spatial partition with a non-zero x or y. An empty list,
// components without a partition, or pieces all at partition 0,0 count as no spatial split.
bool split_spatially(const std::vector<hw::Component>& components) {
  return std::any_of(components.begin(), components.end(), [](const hw::Component& c) {
    const auto partition = c.spatial_partition();
    return partition && (partition->x != 0 || partition->y != 0);
  });
}

// Reads size() elements as int8_t. An empty tensor counts as all zero, since std::all_of is true
// on no elements.
bool all_zero(const Dense& weights) {
  const int8_t* data = weights.data<int8_t>();
  return std::all_of(data, data + weights.size(), [](int8_t w) { return w == 0; });
}

void check_max_pooling(LayerRules& rule, const LayerParams& params, const PoolingCalculatedParams& pool,
                       const Shape& input, HwVersion version) {
  // The cast to uint8_t makes size - 1 wrap, so a width of 0, or -1 as global pooling marks it,
  // becomes 255 and fails. Only 1, 2 and 3 pass the next rule.
  const auto size = static_cast<uint8_t>(params.get("pooling_width"));
  rule(static_cast<uint8_t>(size - 1) <= 2, "Pooling size must be 1, 2 or 3.");
  // Quill_v2 takes windows of 1 and 2 only.
  rule(!(version == Quill_v2 && size == 3), "Pooling size 3 is not supported on Quill_v2.");
  rule(params.get("pooling_height") == size, "Pooling width and height must be equal.");
  rule(pool.stride_x == pool.stride_y, "Pooling stride x and y must be equal.");
  // The stride may not exceed the window: a window of 2 with stride 3 fails.
  rule(pool.stride_x <= size, "Pooling stride must be equal or lower than pooling size.");
  // Both of the first two input dimensions must hold at least one window.
  rule(input[0] >= size && input[1] >= size, "Pooling size cannot be greater than input dimensions.");
}

void check_average_pooling(LayerRules& rule, const Layer& layer, const ConvolutionalCalculatedParams& conv,
                           const Shape& input) {
  rule(layer.params()->get("pooling_width") == -1, "Average pooling must be global.");
  rule(input[0] <= kMaxAveragePoolingWidth,
       "With average pooling, input height cannot exceed " + to_string(kMaxAveragePoolingWidth) + ".");
  // Rows are counted on the calculated convolution output, not on the input.
  rule(conv.output_height >= kMinAveragePoolingRows,
       "When using Global Average Pooling, the output of the convolution must have at least 3 rows (currently " +
           to_string(conv.output_height) + ").");
  // Sizes the whole input as the CNP input memory holds it, with input[0] as the row width at the
  // layer's input bits. For example, 32 wide at 4 bits is 16 bytes per channel row, 64 channels
  // give (16*64*8+31)/32 = 256 words per row, and 32 rows give 8192 words, which is within 10752.
  const uint32_t words =
      get_cnp_input_sram_size(get_cnp_channel_container_size(input[0], layer.input_bits()), input[2], input[1]);
  rule(words <= kAveragePoolingInputWords, "With average pooling, spatial split is impossible.");
}

// The common rules over the layer's own geometry.
MappingStatus check_common_rules(const Layer& layer, HwVersion version) {
  // Throws std::bad_cast when the layer lacks either calculated-parameter interface, before any
  // rule is judged.
  const ConvolutionalCalculatedParams& conv = dynamic_cast<const HasConvParams&>(layer).conv_calculated_params();
  const PoolingCalculatedParams& pool = dynamic_cast<const HasPoolParams&>(layer).pool_calculated_params();
  return check_cnp_common_constraints(layer, conv, pool, version);
}

// Shared by both kinds when the weights of one filter do not fit.
const char* const kFilterTooBig =
    "Filter size is too big to fit in a CNP: try decreasing the input channels or the bitwidth.";

}  // namespace

// Each dimension is judged on its own, so an input that is both too wide and too deep reports two
// failures in one status.
MappingStatus check_cnp_input_dimensions(const Layer& layer, const Shape& input) {
  LayerRules rule(layer);
  rule(input[0] <= kMaxInputSize,
       "The maximum input width is " + to_string(kMaxInputSize) + " (got " + to_string(input[0]) + ").");
  rule(input[1] <= kMaxInputSize,
       "The maximum input height is " + to_string(kMaxInputSize) + " (got " + to_string(input[1]) + ").");
  rule(input[2] <= kMaxInputChannels,
       "The maximum input channel value is " + to_string(kMaxInputChannels) + " (got " + to_string(input[2]) + ").");
  return rule.status;
}

MappingStatus check_cnp_common_constraints(const Layer& layer, const ConvolutionalCalculatedParams& conv,
                                           const PoolingCalculatedParams& pool, HwVersion version) {
  const LayerParams& params = *layer.params();
  // Only the first input is judged, so input_dimensions() must not be empty.
  const Shape input = layer.input_dimensions().front();
  LayerRules rule(layer);
  rule.status += check_cnp_input_dimensions(layer, input);
  const int filters = params.get("filters");
  // Cast to unsigned so that a negative filter count wraps far above 2048 and fails.
  rule(static_cast<uint32_t>(filters) <= kMaxFilters,
       "The maximum number of filters is " + to_string(kMaxFilters) + " (got " + to_string(filters) + ").");
  const int kernel = params.get("kernel_width");
  rule(kernel == params.get("kernel_height"), "Kernel width and height must be equal.");
  const int stride = params.get("stride_x");
  rule(stride == params.get("stride_y"), "Horizontal and vertical strides must be equal.");
  rule(stride <= 2, "Convolution stride must be 1 or 2.");
  // Stride 2 also needs a 3x3 kernel: kernel 5 with stride 2 passes the stride limit but fails
  // here.
  rule(!(stride == 2 && kernel != 3), "Convolution stride 2 is only supported for 3x3 kernels.");
  rule(params.get("padding") == static_cast<int>(Padding::Same), "Only padding same is supported.");
  const int pool_type = params.get("pool_type");
  // Any other pool type gets no pooling rules at all.
  if (pool_type == static_cast<int>(PoolType::Max)) {
    check_max_pooling(rule, params, pool, input, version);
  } else if (pool_type == static_cast<int>(PoolType::Average)) {
    check_average_pooling(rule, layer, conv, input);
  }
  return rule.status;
}

MappingStatus check_std_cnp_constraints(const HardwareConstraints& constraints, const Layer& layer,
                                        HwVersion version) {
  (void)dynamic_cast<const Convolutional&>(layer);
  LayerRules rule(layer);
  // The status is replaced, not merged, and the kernel and bit rules below run only on a layer
  // whose common geometry passed.
  rule.status = check_common_rules(layer, version);
  if (rule.failed()) {
    return rule.status;
  }
  const LayerParams& params = *layer.params();
  rule(is_one_of(params.get("kernel_width"), {1, 3, 5, 7}), "Kernel size must be 1, 3, 5 or 7.");
  rule(is_one_of(params.get("weights_bits"), {1, 2, 4}), "Standard CNP weights bitwidth must be 1, 2 or 4.");
  // The fit is measured for one filter, and only once kernel and bits are valid, since the weight
  // sizing reads both.
  if (!rule.failed()) {
    rule(check_weights_size_fit_cnp(constraints, layer, 1), kFilterTooBig);
  }
  return rule.status;
}

MappingStatus check_sep_cnp_constraints(const HardwareConstraints& constraints, const Layer& layer,
                                        HwVersion version) {
  (void)dynamic_cast<const SeparableConvolutional&>(layer);
  // Both tensors are dereferenced further down, once the rules reach the weights.
  const std::shared_ptr<const Dense> weights = layer.variables().get("weights");
  const std::shared_ptr<const Dense> weights_pw = layer.variables().get("weights_pw");
  LayerRules rule(layer);
  rule.status = check_common_rules(layer, version);
  if (rule.failed()) {
    return rule.status;
  }
  const LayerParams& params = *layer.params();
  const Shape input = layer.input_dimensions().front();
  rule(is_one_of(params.get("kernel_width"), {3, 5, 7}), "Kernel size must be 3, 5 or 7.");
  rule(is_one_of(params.get("weights_bits"), {2, 4}), "Separable CNP weights bitwidth must be 2 or 4.");
  rule(!(params.get("pool_type") == static_cast<int>(PoolType::Average) && input[0] == 1 && input[1] == 1),
       "Separable CNP with Global Average Pooling does not support 1x1 inputs.");
  // Fit and weight contents are judged only once kernel, bits and pooling pass.
  if (rule.failed()) {
    return rule.status;
  }
  rule(check_weights_size_fit_cnp(constraints, layer, 1), kFilterTooBig);
  // The pointwise weights are checked only when the fit and the depthwise weights passed, so an
  // all-zero layer reports a single zero-weights failure.
  rule.status += check_sep_cnp_weight_constraints(layer, *weights);
  if (!rule.failed()) {
    rule.status += check_sep_cnp_weight_constraints(layer, *weights_pw);
  }
  return rule.status;
}

MappingStatus check_sep_cnp_weight_constraints(const Layer& layer, const Dense& weights) {
  LayerRules rule(layer);
  rule(!all_zero(weights), "All weights in a separable CNP layer cannot be zeroes.");
  return rule.status;
}

MappingStatus check_std_cnp_mappings(const Layer& layer, const std::vector<hw::Component>& components,
                                     HwVersion version) {
  const LayerParams& params = *layer.params();
  LayerRules rule(layer);
  // A stride above 1 on either axis counts as strided.
  const bool strided = params.get("stride_x") > 1 || params.get("stride_y") > 1;
  const bool max_pool = params.get("pool_type") == static_cast<int>(PoolType::Max);
  // Only the combination of all three fails: a spatial split, a strided convolution and max
  // pooling. Any two of them alone pass.
  rule(!(strided && max_pool && split_spatially(components)),
       "Cannot have convolution stride > 1 and max pooling if the layer is mapped on multiple NPs.");
  rule.status += check_split_layer_pooling_constraints(layer, components);
  // Applies on Quill_v2 only, to a single-channel input with more than 16 filters and no failure
  // so far. The filters of each component, in groups of 8 rounded up, must make an even count: 24
  // filters give (24+7)/8 = 3 groups and fail, 32 give 4 and pass. Each failing component adds its
  // own failure.
  if (version == Quill_v2 && !rule.failed() && layer.input_dimensions().front()[2] == 1 &&
      params.get("filters") > 16) {
    for (const hw::Component& component : components) {
      const uint32_t groups = (component.filters() + 7) / 8;
      rule(groups % 2 == 0, "With one input channel, the number of neurons per NP / 8 must be even.");
    }
  }
  return rule.status;
}

// A separable convolution has no stride or single-channel placement rules, only the shared pooling
// one.
MappingStatus check_sep_cnp_mappings(const Layer& layer, const std::vector<hw::Component>& components) {
  return check_split_layer_pooling_constraints(layer, components);
}

MappingStatus check_split_layer_pooling_constraints(const Layer& layer,
                                                    const std::vector<hw::Component>& components) {
  const LayerParams& params = *layer.params();
  LayerRules rule(layer);
  // Only spatial splits with max pooling are constrained. A 3x3 window with stride 2 overlaps its
  // neighbours and fails, while 2x2 with stride 2 passes.
  if (split_spatially(components) && params.get("pool_type") == static_cast<int>(PoolType::Max)) {
    rule(params.get("pooling_width") <= params.get("pooling_stride_x") &&
             params.get("pooling_height") <= params.get("pooling_stride_y"),
         "Cannot have pooling size > pooling stride if the layer is mapped spatially on multiple NPs.");
  }
  return rule.status;
}

}  // namespace v1
}  // namespace lumeq
