/*
 * Checks an InputConvolutional layer against the HRC block's limits. It reads every parameter
 * once, then passes each rule through a local lambda that adds a layer error to one shared status
 * when the rule fails, so all broken rules are collected instead of stopping at the first. The
 * filter bound comes from a small table keyed by kernel width; it is looked up once and reused by
 * the filter check. Activation steps are converted and range-checked only when every earlier rule
 * has passed.
 */
#include "v1/hrc_constraint.h"

#include <algorithm>
#include <string>

#include "mapping/text_format.h"
#include "model/layer_impl.h"

namespace lumeq {
namespace v1 {
namespace {

// Smallest input width and height. With valid padding the height floor rises to kernel height plus
// vertical stride, e.g. kernel 7 with stride 3 needs at least 10 rows.
constexpr int kMinInputSize = 5;
constexpr int kMaxInputHeight = 256;
constexpr int kMaxStride = 3;
constexpr int kMaxPooling = 2;
// Activation steps in 1/16: at most 24 bits.
constexpr uint32_t kMaxThresholdT16 = 16777215;

// Largest filter count of the HRC for a kernel width, with three input
// channels and with any other count.
struct FilterLimit {
  uint8_t kernel;
  int three_channels;
  int other_channels;
};
// Kernel 3 allows up to 192 filters with three input channels and 512 with one. A kernel not
// listed here has no limit, and filter_limit returns null for it.
constexpr FilterLimit kFilterLimits[] = {{3, 192, 512}, {5, 64, 192}, {7, 32, 96}};

// Linear search over the three-entry table. It returns a pointer into the static table or nullptr,
// never an owned object.
const FilterLimit* filter_limit(uint8_t kernel) {
  const auto* found = std::find_if(std::begin(kFilterLimits), std::end(kFilterLimits),
                                   [&](const FilterLimit& l) { return l.kernel == kernel; });
  return found == std::end(kFilterLimits) ? nullptr : found;
}

// Weights are read as int8_t. An empty tensor also counts as all zero, because std::all_of is true
// on an empty range, so it fails the weights rule.
bool all_zero(const Dense& weights) {
  const int8_t* data = weights.data<int8_t>();
  return std::all_of(data, data + weights.size(), [](int8_t w) { return w == 0; });
}

// Both bounds are inclusive, so between(3, 1, 3) holds.
bool between(int value, int low, int high) { return value >= low && value <= high; }

}  // namespace

MappingStatus check_input_convolutional_constraints(const Layer& layer) {
  using std::to_string;
  const LayerParams& params = *layer.params();
  const int kernel_width = params.get("kernel_width");
  const int kernel_height = params.get("kernel_height");
  const auto kernel = static_cast<uint8_t>(kernel_width);
  const int activation = params.get("activation");
  const int act_bits = params.get("act_bits");
  const int channels = params.get("input_channels");
  const int stride_x = params.get("stride_x");
  const int stride_y = params.get("stride_y");
  const int filters = params.get("filters");
  const int input_width = params.get("input_width");
  const int input_height = params.get("input_height");
  const int padding = params.get("padding");
  const int pool_type = params.get("pool_type");

  MappingStatus status = MappingStatus::success();
  // Captures status by reference. It returns the tested condition so a caller could branch on it,
  // though every call here ignores the result.
  auto rule = [&](bool holds, const std::string& message) {
    if (!holds) {
      status += MappingStatus::layer_error(layer, message);
    }
    return holds;
  };

  rule(kernel_height == kernel_width, "Kernel size should be symmetric.");
  const FilterLimit* limit = filter_limit(kernel);
  rule(limit != nullptr, "Kernel size should be 3, 5 or 7.");
  // act_bits is only checked when activation is on, so a layer without activation may carry any
  // act_bits value, but it still fails the activation rule further down.
  if (activation != 0) {
    rule(act_bits == 1 || act_bits == 2 || act_bits == 4, "The parameter act_bits should be 1, 2 or 4.");
  }
  rule(channels == 1 || channels == 3, "The parameter input_channels must be 1 or 3.");
  rule(between(stride_x, 1, kMaxStride), "The parameter stride_x should be 1, 2 or 3.");
  rule(between(stride_y, 1, kMaxStride), "The parameter stride_y should be 1, 2 or 3.");
  // Without a known kernel there is no filter bound. The filter check is skipped, since the kernel
  // message has already been added.
  if (limit != nullptr) {
    // Exactly three channels select the three-channel bound; any other count, including an invalid
    // one, uses the other bound. Example: kernel 5 with one channel allows 1 to 192 filters.
    const int max_filters = channels == 3 ? limit->three_channels : limit->other_channels;
    rule(between(filters, 1, max_filters),
         "The parameter num_neurons should be set between 1 and " + to_string(max_filters) + ".");
  }

  const std::string height_message = "{} second dimension size cannot be smaller than {}.";
  if (padding == static_cast<int>(Padding::Valid)) {
    // Example: kernel 3 with stride 1 gives max(4, 5) = 5; kernel 7 with stride 2 gives 9.
    const int min_height = std::max(kernel_height + stride_y, kMinInputSize);
    const std::string subject =
        text::format("With valid padding, a {} kernel size and a {} kernel stride, input", kernel_width, stride_y);
    rule(input_height >= min_height, text::format(height_message, subject, min_height));
  } else {
    rule(input_height >= kMinInputSize, text::format(height_message, "Input", kMinInputSize));
  }
  rule(input_width >= kMinInputSize,
       "Input first dimension size cannot be smaller than " + to_string(kMinInputSize) + ".");
  // Compares against the kernel as cast to uint8_t, the same value used for the table lookup.
  rule(input_width >= kernel, "Input first dimension size cannot be smaller than kernel size.");
  rule(input_height <= kMaxInputHeight, "The maximum input second dimension size is " + to_string(kMaxInputHeight) +
                                            " (got " + to_string(input_height) + ").");

  // Average pooling is rejected outright. Pool types other than Average and Max get no pooling
  // checks at all.
  if (pool_type == static_cast<int>(PoolType::Average)) {
    rule(false, "The parameter pool_type cannot be Average.");
  } else if (pool_type == static_cast<int>(PoolType::Max)) {
    const int pool_width = params.get("pooling_width");
    const int pool_height = params.get("pooling_height");
    rule(between(pool_height, 1, kMaxPooling), "The parameter pooling_y should be 1 or 2.");
    rule(between(pool_width, 1, kMaxPooling), "The parameter pooling_x should be 1 or 2.");
    int pool_stride_x = params.get("pooling_stride_x");
    int pool_stride_y = params.get("pooling_stride_y");
    // A negative pooling stride means none was given and it defaults to the pool size, so the
    // equality rule below holds for it.
    if (pool_stride_x < 0) {
      pool_stride_x = pool_width;
    }
    if (pool_stride_y < 0) {
      pool_stride_y = pool_height;
    }
    rule(pool_width == pool_stride_x && pool_height == pool_stride_y,
         "The parameter pool_size and pool_stride should be equal.");
    // Reads the built layer's output shape, whose index 1 is the second spatial dimension.
    rule(layer.output_dimensions()[1] >= 2, "With max pooling, output second dimension size must be at least 2.");
  }

  // This rule stays after the geometry rules so that its message comes after theirs in the status.
  rule(activation != 0,
       "The first convolutional layer of a model can only be mapped if its activations are enabled.");
  rule(!all_zero(*layer.variables().get("weights")), "All weights in a hrc layer cannot be zeroes.");

  // Runs only when no earlier rule failed, so thresholds are never derived from an already invalid
  // layer.
  if (!status.failed) {
    const std::shared_ptr<Dense> thresholds = get_threshold_t16_from_act_steps(*layer.variables().get("act_step"));
    const int32_t* values = thresholds->data<int32_t>();
    const auto* end = values + thresholds->size();
    // The cast to unsigned makes negative values huge, so they fail too: -16 becomes 0xFFFFFFF0,
    // which is above 16777215.
    const auto* bad =
        std::find_if(values, end, [](int32_t v) { return static_cast<uint32_t>(v) > kMaxThresholdT16; });
    if (bad != end) {
      // Only the first offending value is reported. It is divided by 16 back into step units,
      // matching the message's bound of 16777215 / 16 rounded down to 1048575.
      rule(false, "The parameter act_step should be between 0 and 1048575. Receives act_step " +
                      to_string(*bad / 16) + ".");
    }
  }
  return status;
}

}  // namespace v1
}  // namespace lumeq
