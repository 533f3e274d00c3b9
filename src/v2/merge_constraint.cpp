/*
 * Checks the rules for an Add or Concatenate layer. Each check appends its errors to one
 * MappingStatus that starts as success. Add runs the output-width check, then the shift checks,
 * then the link checks; Concatenate runs only the link checks. Both then pass the gathered status
 * through unless_duplicate_inbounds.
 */
#include "v2/merge_constraint.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "model/helpers.h"

namespace lumeq {
namespace v2 {
namespace {

// Per-channel limits: |a - b| is at most 15, and max(a, b) + output_shift lies in [-4, 3].
// Example: a 10, b 3 and output_shift -8 give a gap of 7 and a shift of 2, both accepted;
// output_shift -5 gives 5 and an error.
constexpr int kMaxInputShiftGap = 15;
constexpr int kMinOutputShift = -4;
constexpr int kMaxOutputShift = 3;

// Inbounds are compared by object address, so the same layer fed to both inputs counts as a
// duplicate.
bool has_duplicate_inbound(const Layer& layer) {
  std::set<const Layer*> seen;
  for (const auto& inbound : layer.inbound_layers()) {
    if (!seen.insert(inbound.get()).second) {
      return true;
    }
  }
  return false;
}

// The rules on the layers around a merge layer, merged into `status`.
void check_merge_links(const Layer& layer, MappingStatus* status) {
  bool followed_by_cnp = false;
  // A layer with no outbound layers fails this rule too.
  for (const auto& outbound : layer.outbound_layers()) {
    followed_by_cnp = followed_by_cnp || outbound->is_mappable_on(hw::BasicType::CNP);
  }
  if (!followed_by_cnp) {
    *status += MappingStatus::layer_error(layer, "Must be followed by a merge layer.");
  }
  for (const auto& inbound : layer.inbound_layers()) {
    if (!inbound->is_mappable_on(hw::BasicType::CNP) && !inbound->is_mappable_on(hw::BasicType::Merge)) {
      *status += MappingStatus::layer_error(layer, "Inbounds must be of types Conv, Add or Concat.");
      // One inbound of the wrong kind is enough; the error is added once, however many there are.
      break;
    }
  }
}

// Element i of a per-channel variable, read through its first stride.
template <typename T>
T channel_value(const Dense& variable, uint32_t i) {
  // An out-of-range index panics instead of reading past the data; the offset is i times the first
  // stride, counted in elements of T.
  if (i >= variable.dimensions()[0]) {
    panic("Coordinates are out-of-range");
  }
  return variable.data<T>()[static_cast<size_t>(i) * variable.strides()[0]];
}

void check_add_shifts(const Layer& layer, MappingStatus* status) {
  const Variables& vars = layer.variables();
  for (const char* name : {"a_shift", "b_shift", "output_shift"}) {
    // When a variable is missing, only the first missing name is reported, and no shift is
    // checked.
    if (!vars.has(name)) {
      *status += MappingStatus::layer_error(layer, std::string("No variable named '") + name + "'.");
      return;
    }
  }
  const auto a_shift = vars.get("a_shift");
  const auto b_shift = vars.get("b_shift");
  const auto output_shift = vars.get("output_shift");
  // The channel count comes from a_shift, so a shorter b_shift or output_shift panics in
  // channel_value. Errors are added per channel, so several failing channels give several copies.
  const uint32_t channels = a_shift->dimensions()[0];
  for (uint32_t i = 0; i < channels; ++i) {
    const int a = channel_value<uint8_t>(*a_shift, i);
    const int b = channel_value<uint8_t>(*b_shift, i);
    const int o = channel_value<int8_t>(*output_shift, i);
    if (std::abs(a - b) > kMaxInputShiftGap) {
      *status += MappingStatus::layer_error(
          layer, "This model cannot be mapped in hardware, Add input shift is out of range. The maximum is " +
                     std::to_string(kMaxInputShiftGap) + ".");
    }
    const int shift = std::max(a, b) + o;
    if (shift < kMinOutputShift || shift > kMaxOutputShift) {
      *status += MappingStatus::layer_error(
          layer, "This model cannot be mapped in hardware, Add output shift is out of range. Should be in [" +
                     std::to_string(kMinOutputShift) + ", " + std::to_string(kMaxOutputShift) + "].");
    }
  }
}

// The duplicate-inbound rule overrides every other failure.
MappingStatus unless_duplicate_inbounds(const Layer& layer, MappingStatus status, const char* message) {
  return has_duplicate_inbound(layer) ? MappingStatus::layer_error(layer, message) : status;
}

}  // namespace

MappingStatus check_add_constraints(const Layer& layer) {
  MappingStatus status = MappingStatus::success();
  if (layer.output_bits() != 8) {
    status += MappingStatus::layer_error(layer, "Output must be 8-bit.");
  }
  check_add_shifts(layer, &status);
  check_merge_links(layer, &status);
  return unless_duplicate_inbounds(layer, status, "Add inbounds must come from different layers.");
}

MappingStatus check_concatenate_constraints(const Layer& layer) {
  MappingStatus status = MappingStatus::success();
  check_merge_links(layer, &status);
  return unless_duplicate_inbounds(layer, status, "Concatenate inbounds must come from different layers.");
}

}  // namespace v2
}  // namespace lumeq
