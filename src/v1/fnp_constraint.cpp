/*
 * Decides whether a FullyConnected layer can run on a first-generation fully connected processor.
 * check_fnp_common_constraints collects rule failures in a LayerRules object: bit widths, input
 * size and input memory, with some rules run only when none before them failed.
 * check_fnp_constraints adds two checks that read the weight tensor, which are its value range
 * and, for a layer that learns, the number of non-zero weights per neuron. The FNP3 check compares
 * the memory image size from fnp_recording with the constraint's word count.
 */
#include "v1/fnp_constraint.h"

#include <string>

#include "layers/fully_connected.h"
#include "v1/cnp_constraint.h"
#include "v1/fnp_recording.h"
#include "v1/layer_rules.h"

namespace lumeq {
namespace v1 {
namespace {

using std::to_string;

constexpr uint32_t kMaxInputElements = 81920;
// Quill_v2 gets the smaller input element limit; every other version uses the larger one.
constexpr uint32_t kMaxInputElementsQuillV2 = 57334;

// The accepted widths for inputs and activations; weights also allow 3 bits.
bool narrow_bits(int bits) { return bits == 1 || bits == 2 || bits == 4; }

// The first weight outside (-r, r), r = 2 for 1-bit weights and
// 2^(bits - 1) otherwise; a message naming it, or empty.
std::string weight_range_error(const Dense& weights, int weights_bits) {
  // Example: 1-bit weights give r = 2, accepting -1..1; 3 bits give r = 4, accepting -3..3; 4 bits
  // give r = 8, accepting -7..7.
  const int r = weights_bits == 1 ? 2 : 1 << (weights_bits - 1);
  const int8_t* data = weights.data<int8_t>();
  // The scan stops at the first value out of range, so the message quotes only that one value.
  for (uint64_t k = 0; k < weights.size(); ++k) {
    const int w = data[k];
    if (w >= r || w <= -r) {
      return "Weights contain values out of range (" + to_string(1 - r) + ", " + to_string(r - 1) +
             ") (e.g.: " + to_string(w) + ").";
    }
  }
  return {};
}

// Whether every neuron (first dimension) has exactly `count` non-zero
// weights.
bool weights_per_neuron_are(const Dense& weights, int64_t count) {
  const int8_t* data = weights.data<int8_t>();
  const Shape& shape = weights.dimensions();
  const std::vector<uint32_t>& strides = weights.strides();
  // The number of elements each neuron owns; for shape (N, 4, 8) this is 32.
  const uint64_t per_neuron = weights.size() / shape[0];
  for (uint32_t n = 0; n < shape[0]; ++n) {
    int64_t non_zero = 0;
    // Every element whose first index is n: walk the others in storage order.
    for (uint64_t k = 0; k < per_neuron; ++k) {
      uint64_t offset = uint64_t{n} * strides[0];
      uint64_t rest = k;
      // The other indices are decoded with the last dimension varying fastest, so strided or
      // non-contiguous storage is read correctly. Example: for shape (N, 2, 3), k = 4 gives index
      // 1 in dimension 2 and index 1 in dimension 1.
      for (size_t d = shape.size(); d-- > 1;) {
        offset += (rest % shape[d]) * strides[d];
        rest /= shape[d];
      }
      non_zero += data[offset] != 0;
    }
    // The count must match exactly; both too many and too few non-zero weights fail.
    if (non_zero != count) {
      return false;
    }
  }
  return true;
}

}  // namespace

MappingStatus check_fnp_common_constraints(const HardwareConstraints& constraints, const Layer& layer,
                                           HwVersion version) {
  (void)dynamic_cast<const FullyConnected&>(layer);
  const LayerParams& params = *layer.params();
  const Shape input = layer.input_dimensions().front();
  // Every rule() call below is evaluated; only the steps guarded by rule.failed() are skipped once
  // an earlier rule has failed.
  LayerRules rule(layer);
  rule(narrow_bits(layer.input_bits()), "Input bitwidth should be 1, 2 or 4.");
  uint32_t elements = 1;
  for (size_t d = 0; d < input.size(); ++d) {
    elements *= input[d];
  }
  // Example: a 32x32x80 input has 81920 elements, which is exactly the limit on every version but
  // Quill_v2.
  const uint32_t limit = version == Quill_v2 ? kMaxInputElementsQuillV2 : kMaxInputElements;
  rule(elements <= limit, "Input dimensions are too large to fit in a FNP. The maximum value is " +
                              to_string(limit) + ".");
  // Only a spatial input, whose first two dimensions are not both 1, also gets the CNP
  // input-dimension rules, and their status is merged into this one.
  if (!rule.failed() && (input[0] != 1 || input[1] != 1)) {
    rule.status += check_cnp_input_dimensions(layer, input);
  }
  const int weights_bits = params.get("weights_bits");
  rule(weights_bits >= 1 && weights_bits <= 4, "Weight bits should be between 1 and 4 inclusive.");
  // act_bits is only checked when an activation is enabled.
  if (params.get("activation") != 0) {
    rule(narrow_bits(params.get("act_bits")), "act_bits should be 1, 2 or 4.");
  }
  if (!rule.failed()) {
    // Example: an 8x8x64 input gives (4096 + 31) >> 5 = 128 words, reported as 512 bytes; the byte
    // counts are computed in 64 bits.
    const uint32_t words = get_fnp_input_size(layer);
    rule(words <= constraints.fnp_input_words, "Input size exceeds memory. Maximum size is " +
                                                   to_string(uint64_t{4} * constraints.fnp_input_words) +
                                                   " bytes. (got " + to_string(uint64_t{4} * words) + " bytes).");
  }
  return rule.status;
}

MappingStatus check_fnp_constraints(const HardwareConstraints& constraints, const Layer& layer, HwVersion version) {
  (void)dynamic_cast<const FullyConnected&>(layer);
  MappingStatus status = check_fnp_common_constraints(constraints, layer, version);
  if (status.failed) {
    return status;
  }
  const bool learns = layer.can_learn();
  const Dense& weights = *layer.variables().get("weights");
  // The range is checked only after all the common rules have passed.
  const std::string range_error = weight_range_error(weights, layer.params()->get("weights_bits"));
  if (!range_error.empty()) {
    return MappingStatus::layer_error(layer, range_error);
  }
  if (learns) {
    const double num_weights = layer.learning()->get("num_weights");
    // No neuron holds more weights than the tensor's elements.
    const bool representable = num_weights >= 0 && num_weights < static_cast<double>(weights.size()) + 1;
    // The representable test keeps the cast to int64_t in range before the per-neuron count.
    if (!representable || !weights_per_neuron_are(weights, static_cast<int64_t>(num_weights))) {
      return MappingStatus::layer_error(
          layer, "The number of weights per neuron should match the num_weights LumeqUnsupervised parameter.");
    }
  }
  return MappingStatus::success();
}

bool check_fnp3_sram_size(const HardwareConstraints& constraints, const Layer& layer) {
  return get_fnp_sram_size(layer) <= constraints.fnp3_sram_words;
}

}  // namespace v1
}  // namespace lumeq
