/*
 * Checks whether a BufferTempConv or DepthwiseBufferTempConv layer fits the v2 TNP-B limits; both
 * public checks run the same rules. check_tnp_b_common_constraints evaluates every rule instead of
 * stopping at the first, adding one layer error to the returned MappingStatus for each rule
 * broken, so a caller sees all problems at once.
 */
#include "v2/tnp_b_constraint.h"

#include <string>

#include "v2/np_variables.h"

namespace lumeq {
namespace v2 {
namespace {

constexpr uint32_t kMaxInputWidth = 4096;
constexpr uint32_t kMaxInputHeight = 4096;
constexpr uint32_t kMaxChannels = 2048;
constexpr uint32_t kMaxFilters = 2048;
// One row of C input values goes through the skip DMA as at most this many
// 32-bit words.
constexpr uint32_t kMaxSkipDmaRowWords = 1024;
constexpr uint32_t kBytesPerShiftWord = 3;

MappingStatus check_tnp_b_common_constraints(const HardwareConstraints& constraints, const Layer& layer) {
  using std::to_string;
  MappingStatus status = MappingStatus::success();
  // Adds a layer error with the message to the given status only when the rule is broken.
  auto rule = [&](MappingStatus* into, bool broken, const std::string& message) {
    if (broken) {
      *into += MappingStatus::layer_error(layer, message);
    }
  };

  const uint32_t input_bits = layer.input_bits();
  const Shape input = layer.input_dimensions().front();
  const uint32_t width = input[0];
  const uint32_t height = input[1];
  const uint32_t channels = input[2];

  rule(&status, input_bits != 8, "Input should be 8-bit.");
  rule(&status, layer.output_bits() != 8, "Output should be 8-bit.");
  MappingStatus size = MappingStatus::success();
  rule(&size, width > kMaxInputWidth,
       "The maximum input width is " + to_string(kMaxInputWidth) + " (got " + to_string(width) + ").");
  rule(&size, height > kMaxInputHeight,
       "The maximum input height is " + to_string(kMaxInputHeight) + " (got " + to_string(height) + ").");
  rule(&size, channels > kMaxChannels,
       "The maximum input channel value is " + to_string(kMaxChannels) + " (got " + to_string(channels) + ").");
  status += size;

  const LayerParams& params = *layer.params();
  rule(&status, params.get("weights_bits") != 8, "Only 8-bit weights are supported.");
  // A layer without a "filters" parameter counts one filter per input channel.
  const uint32_t filters = params.has("filters") ? static_cast<uint32_t>(params.get("filters")) : channels;
  rule(&status, filters > kMaxFilters,
       "The maximum number of filters is " + to_string(kMaxFilters) + " (got " + to_string(filters) + ").");
  // Adding 31 rounds up. The rule passes exactly when ceil(bits * channels / 32) is at most 1023,
  // and the message reports that rounded word count. Example: 16 bits times 2048 channels gives
  // 32799, which fails and reports 1024.
  const uint32_t row_bits = input_bits * channels + 31;
  rule(&status, row_bits > kMaxSkipDmaRowWords * 32 - 1,
       "The skip DMA horizontal dimension must be smaller than " + to_string(kMaxSkipDmaRowWords) + " (got " +
           to_string(row_bits / 32) + ").");

  // Both the limit and the need are counted in 24-bit entries and reported as 3 bytes each.
  // Example: a limit of 100 entries is reported as 300 bytes.
  const uint32_t limit = constraints.input_shift_words;
  const uint32_t shift_words = cnp_tnp_input_shift_24b_size(*layer.variables().get("input_shift"));
  rule(&status, shift_words > limit,
       "Input shift exceeds memory. Maximum size is " + to_string(limit * kBytesPerShiftWord) + " bytes. (got " +
           to_string(shift_words * kBytesPerShiftWord) + " bytes).");
  return status;
}

}  // namespace

MappingStatus check_buffer_temp_conv_constraints(const HardwareConstraints& constraints, const Layer& layer) {
  return check_tnp_b_common_constraints(constraints, layer);
}

MappingStatus check_depthwise_buffer_temp_conv_constraints(const HardwareConstraints& constraints,
                                                           const Layer& layer) {
  return check_tnp_b_common_constraints(constraints, layer);
}

}  // namespace v2
}  // namespace lumeq
