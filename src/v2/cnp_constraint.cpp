/*
 * Checks a convolution layer against the limits of a v2 CNP and gathers every failed rule into one
 * MappingStatus. Each public check builds a Rules collector and runs the shared rules. For Conv2D
 * and depthwise these are input size, filters, input-shift memory, input bits, padding and
 * pooling; for the two transposed kinds they are input size, 8-bit input and activation. It then
 * runs its own kernel-size and bit-width rules, and failures are appended in the order the rules
 * run. The filter-size rule runs only when nothing before it failed, because the weight-format
 * size lookup throws for a kernel size with no format.
 */
#include "v2/cnp_constraint.h"

#include <initializer_list>
#include <string>

#include "layers/has_geometry.h"
#include "v2/cnp_weights_formatting.h"
#include "v2/np_variables.h"

namespace lumeq {
namespace v2 {

namespace {

// Global average pooling runs on one NP: the limits of its input.
constexpr uint32_t kGlobalPoolingMaxDimension = 64;
// Bounds width × height: 12 × 12 = 144 passes, 13 × 12 = 156 fails.
constexpr uint64_t kGlobalPoolingMaxPixels = 144;
constexpr uint32_t kGlobalPoolingMinOutputRows = 1;

// Gathers the failures of one check, in the order its rules run.
class Rules {
 public:
  // Keeps a reference to the layer, so a Rules must not outlive it. The status starts as success,
  // and each failure is appended with +=, so later rules still run and report after an earlier one
  // fails.
  explicit Rules(const Layer& layer) : layer_(layer) {}

  // Records `message` unless the rule holds.
  void require(bool holds, const std::string& message) {
    if (!holds) {
      status_ += MappingStatus::layer_error(layer_, message);
    }
  }
  void add(const MappingStatus& status) { status_ += status; }
  bool failed() const { return status_.failed; }
  const MappingStatus& status() const { return status_; }

 private:
  const Layer& layer_;
  MappingStatus status_ = MappingStatus::success();
};

std::string decimal(uint64_t value) { return std::to_string(value); }

// Every parameter is read as int; callers cast it to their own enum or unsigned type.
int param(const Layer& layer, const char* key) { return layer.params()->get(key); }

// Only the first input's shape is checked: index 0 is the width, 1 the height and 2 the channels,
// as the messages below use them.
Shape first_input(const Layer& layer) { return layer.input_dimensions().at(0); }

// Rounds up: ceil_div(10, 4) = 3.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Weights of one filter over all input channels, in weight words.
uint64_t one_filter_100b_size(const Layer& layer, uint8_t weights_bits) {
  // Sizes the channel container for a single filter and multiplies it by the input channels. For
  // kernel 3 with 8-bit weights the container is 18 / 3 × 1 = 6 weight words, so 64 channels give
  // 384. The kernel goes through format tables that throw for an unknown size, so callers run this
  // only after the kernel rule has passed.
  const auto kernel = static_cast<uint32_t>(param(layer, "kernel_size"));
  return uint64_t{conv2d_ch_cont_100b_size(kernel, 1, weights_bits)} * first_input(layer)[2];
}

MappingStatus check_cnp_common_constraints(const HardwareConstraints& constraints, const Layer& layer) {
  Rules rules(layer);
  // An output wider than 8 bits is allowed only without an activation.
  rules.require(!(layer.output_bits() > 8 && layer.has_activation()),
                "With activation output bitwidth should be <= 8.");
  // The input width is compared with the weights width as ints, so 8-bit weights need inputs of at
  // least 8 bits.
  rules.require(layer.input_bits() >= param(layer, "weights_bits"), "Input bits should be >= weights bits.");
  const Shape input = first_input(layer);
  // Each dimension is checked on its own and reports its own failure; the values are printed
  // through uint64 decimal text.
  rules.require(input[0] <= constraints.max_input_width, "The maximum input width is " +
                                                             decimal(constraints.max_input_width) + " (got " +
                                                             decimal(input[0]) + ").");
  rules.require(input[1] <= constraints.max_input_height, "The maximum input height is " +
                                                              decimal(constraints.max_input_height) + " (got " +
                                                              decimal(input[1]) + ").");
  rules.require(input[2] <= constraints.max_input_channels, "The maximum input channel value is " +
                                                                decimal(constraints.max_input_channels) + " (got " +
                                                                decimal(input[2]) + ").");
  // Without a filters parameter, the filter count defaults to the number of input channels.
  const uint32_t filters =
      layer.params()->has("filters") ? static_cast<uint32_t>(param(layer, "filters")) : input[2];
  rules.require(filters <= constraints.max_filters, "The maximum number of filters is " +
                                                        decimal(constraints.max_filters) + " (got " +
                                                        decimal(filters) + ").");
  // The input-shift size is counted in units that the message reports as 3 bytes each, so 100
  // units print as 300 bytes.
  const uint32_t shifts = cnp_tnp_input_shift_24b_size(*layer.variables().get("input_shift"));
  rules.require(shifts <= constraints.input_shift_words,
                "Input shift exceeds memory. Maximum size is " + decimal(3 * uint64_t{constraints.input_shift_words}) +
                    " bytes. (got " + decimal(3 * uint64_t{shifts}) + " bytes).");
  return rules.status();
}

// Without an activation, only 8 or 28 output bits pass. With an activation, 8 bits always pass,
// and 4 bits pass only when allow_4bit is set and the activation is ReLU. Any other width fails,
// with a message that matches what allow_4bit accepts.
MappingStatus check_conv_activation(const Layer& layer, bool allow_4bit) {
  Rules rules(layer);
  const uint8_t bits = layer.output_bits();
  if (!layer.has_activation()) {
    rules.require(bits == 8 || bits == 28, "Without activation output bitwidth should be 8 or 28.");
  } else if (bits == 4) {
    rules.require(allow_4bit, "With activation output bitwidth should be 8.");
    rules.require(param(layer, "activation") == static_cast<int>(ActivationType::ReLU),
                  "4-bit activation is not supported with LUT.");
  } else if (bits != 8) {
    rules.require(false, allow_4bit ? "With activation output bitwidth should be 4 or 8."
                                    : "With activation output bitwidth should be 8.");
  }
  return rules.status();
}

// Only Same and SameUpper pass. SameUpper also needs stride 2, 8-bit weights and, when there is an
// activation, an 8-bit output.
MappingStatus check_cnp_padding_constraints(const Layer& layer) {
  Rules rules(layer);
  const auto padding = static_cast<Padding>(param(layer, "padding"));
  rules.require(padding == Padding::Same || padding == Padding::SameUpper,
                "Only padding 'Same' and 'SameUpper' are supported.");
  if (padding == Padding::SameUpper) {
    rules.require(param(layer, "kernel_stride") == 2, "With SameUpper padding only stride 2 is supported.");
    rules.require(!layer.has_activation() || layer.output_bits() == 8,
                  "With SameUpper padding only 8-bit activations are supported.");
    rules.require(param(layer, "weights_bits") == 8, "With SameUpper padding only 8-bit weights are supported.");
  }
  return rules.status();
}

// NoPooling passes at once. Any other pooling type needs a kernel stride of at most 1, then the
// rules of max or average pooling.
MappingStatus check_cnp_pooling_constraints(const HardwareConstraints& constraints, const Layer& layer) {
  Rules rules(layer);
  const auto pool_type = static_cast<PoolType>(param(layer, "pool_type"));
  if (pool_type == PoolType::NoPooling) {
    return rules.status();
  }
  rules.require(param(layer, "kernel_stride") <= 1, "The CNP cannot support both pooling and stride.");
  const int pool_size = param(layer, "pool_size");
  const Shape input = first_input(layer);
  const int64_t width = input[0];
  const int64_t height = input[1];
  if (pool_type == PoolType::Max) {
    // A dynamic_cast to a reference throws std::bad_cast when the layer carries no pooling
    // parameters.
    const PoolingCalculatedParams& pool = dynamic_cast<const HasPoolParams&>(layer).pool_calculated_params();
    rules.require(pool_size == 1 || pool_size == 2, "Pooling size must be 1 or 2.");
    rules.require(pool.stride_x == pool.stride_y, "Pooling stride x and y must be equal.");
    rules.require(width >= pool_size && height >= pool_size, "Pooling size cannot be greater than input dimensions.");
    rules.require(!layer.has_activation(ActivationType::LUT), "Max pooling is not supported with activation LUT.");
  } else if (pool_type == PoolType::Average) {
    const ConvolutionalCalculatedParams& conv = dynamic_cast<const HasConvParams&>(layer).conv_calculated_params();
    rules.require(layer.output_bits() <= 8, "With average pooling output bitwidth should be <= 8.");
    // Only pool_size -1 is accepted here, and the message ties that value to global pooling.
    rules.require(pool_size == -1, "Global Average pooling must be global.");
    // The hardware bounds the input rows of the single NP that pools.
    rules.require(input[1] <= kGlobalPoolingMaxDimension,
                  "When using Global Average Pooling, input height cannot exceed " +
                      decimal(kGlobalPoolingMaxDimension) + ".");
    // Refuses a convolution whose output has zero rows.
    rules.require(conv.output_height >= kGlobalPoolingMinOutputRows,
                  "When using Global Average Pooling, the output of the convolution must have at least " +
                      decimal(kGlobalPoolingMinOutputRows) + " rows (currently " + decimal(conv.output_height) +
                      ").");
    // The product is taken in 64 bits, so large dimensions cannot wrap before the comparison.
    rules.require(uint64_t{input[0]} * input[1] <= kGlobalPoolingMaxPixels,
                  "When using Global Average Pooling, input dimensions width * height cannot exceed " +
                      decimal(kGlobalPoolingMaxPixels) + ".");
    // Bytes of one channel row, rounded up to whole 4-byte words: 8-bit inputs of width 10 give 80
    // bits, which is 10 bytes, rounded up to 12.
    const uint64_t row_bytes = ceil_div(ceil_div(uint64_t{layer.input_bits()} * input[0], 8), 4) * 4;
    // The words of the whole input, all of which must fit one SRAM buffer: 12 bytes × 32 channels
    // × 8 / 32 = 96 words per row, × height 10 = 960.
    const uint64_t input_words = ceil_div(row_bytes * input[2] * 8, 32) * input[1];
    rules.require(input_words <= constraints.input_sram_single_buffer_words,
                  "When using Global Average Pooling, spatial split is impossible.");
  }
  return rules.status();
}

// The rules that ordinary and depthwise convolutions share, in their order.
void check_cnp_convolution(const HardwareConstraints& constraints, const Layer& layer, Rules* rules) {
  rules->add(check_cnp_common_constraints(constraints, layer));
  const uint8_t input_bits = layer.input_bits();
  // Conv2D and depthwise accept 4-bit inputs, unlike the transposed kinds, which need 8.
  rules->require(input_bits == 4 || input_bits == 8, "Input should be 4-bit or 8-bit.");
  rules->add(check_cnp_padding_constraints(layer));
  rules->add(check_cnp_pooling_constraints(constraints, layer));
}

// Linear search; an empty list matches nothing.
bool is_one_of(int value, std::initializer_list<int> allowed) {
  for (int a : allowed) {
    if (value == a) {
      return true;
    }
  }
  return false;
}

// The rules of the stride-2 transposed convolutions up to the kernel size;
// `weights_bits` as the check compares it.
void check_transposed_convolution(const HardwareConstraints& constraints, const Layer& layer, int weights_bits,
                                  Rules* rules) {
  rules->add(check_cnp_common_constraints(constraints, layer));
  rules->require(layer.input_bits() == 8, "Input should be 8-bit.");
  // With allow_4bit false and an activation, only an 8-bit output passes.
  rules->add(check_conv_activation(layer, false));
  rules->require(weights_bits == 8, "Weights should be 8-bit.");
  // Both kernel sizes exist in the 8-bit weight format table, so the later filter-size lookup
  // cannot throw once this rule passes.
  rules->require(is_one_of(param(layer, "kernel_size"), {3, 4}), "Kernel size must be 3 or 4.");
}

}  // namespace

MappingStatus check_conv2d_constraints(const HardwareConstraints& constraints, const Layer& layer) {
  Rules rules(layer);
  check_cnp_convolution(constraints, layer, &rules);
  rules.require(is_one_of(param(layer, "kernel_size"), {1, 3, 5, 7}), "Kernel size must be 1, 3, 5 or 7.");
  rules.add(check_conv_activation(layer, true));
  const int weights_bits = param(layer, "weights_bits");
  rules.require(weights_bits == 4 || weights_bits == 8, "Weights bitwidth should be 4-bit or 8-bit.");
  // Skipped after any earlier failure. After the kernel rule passes (1, 3, 5 or 7) and the width
  // rule passes (4 or 8), the format lookup has an entry for the kernel in the table it reads.
  if (!rules.failed()) {
    rules.require(one_filter_100b_size(layer, static_cast<uint8_t>(weights_bits)) <= constraints.cnp_weight_words,
                  "Filter size is too big to fit in a CNP: try decreasing the input channels or the bitwidth.");
  }
  // Refuses 4-bit weights with an 8-bit output only when there is no activation; the depthwise
  // check below refuses the same pair only with an activation.
  rules.require(!(weights_bits == 4 && layer.output_bits() == 8 && !layer.has_activation()),
                "4-bit weights and 8-bit potential is not allowed.");
  return rules.status();
}

MappingStatus check_dwconv2d_constraints(const HardwareConstraints& constraints, const Layer& layer) {
  Rules rules(layer);
  check_cnp_convolution(constraints, layer, &rules);
  rules.require(is_one_of(param(layer, "kernel_size"), {3, 5, 7}), "Kernel size must be 3, 5 or 7.");
  rules.add(check_conv_activation(layer, true));
  const int weights_bits = param(layer, "weights_bits");
  rules.require(weights_bits == 4 || weights_bits == 8, "Weights bitwidth should be 4-bit or 8-bit.");
  rules.require(!(weights_bits == 4 && layer.output_bits() == 8 && layer.has_activation()),
                "4-bit weights and 8-bit activation is not allowed.");
  return rules.status();
}

MappingStatus check_conv2dtranspose_constraints(const HardwareConstraints& constraints, const Layer& layer) {
  Rules rules(layer);
  // The recorders read the low 8 bits of the width.
  const auto weights_bits = static_cast<uint8_t>(param(layer, "weights_bits"));
  check_transposed_convolution(constraints, layer, weights_bits, &rules);
  // Sized only when no rule failed, so the weights are 8-bit and the kernel is 3 or 4 here.
  if (!rules.failed()) {
    rules.require(one_filter_100b_size(layer, weights_bits) <= constraints.cnp_weight_words,
                  "Filter size is too big to fit in a CNP: try decreasing the input.");
  }
  return rules.status();
}

MappingStatus check_dwconv2dtranspose_constraints(const HardwareConstraints& constraints, const Layer& layer) {
  Rules rules(layer);
  // No filter-size rule: only the shared transposed rules apply, with the width compared as the
  // full int.
  check_transposed_convolution(constraints, layer, param(layer, "weights_bits"), &rules);
  return rules.status();
}

}  // namespace v2
}  // namespace lumeq
