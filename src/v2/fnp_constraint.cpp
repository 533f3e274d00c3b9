/*
 * Checks one Dense1D layer for an FNP, gathering every broken rule into one status. Bit-width and
 * activation rules come first, together with a check that the feeding layer can supply the padding
 * get_fnp_supported_padding picks. Only when all of these pass are the input-shift and input
 * memories sized and compared with HardwareConstraints. Memory errors report bytes: 3 per 24-bit
 * shift entry and 4 per 32-bit input word.
 */
#include "v2/fnp_constraint.h"

#include <initializer_list>
#include <string>

#include "v2/fnp_input_geometry.h"

namespace lumeq {
namespace v2 {
namespace {

bool one_of(int value, std::initializer_list<int> accepted) {
  for (int a : accepted) {
    if (value == a) {
      return true;
    }
  }
  return false;
}

// A null layer matches no type.
bool mappable_on_any(const Layer* layer, std::initializer_list<hw::BasicType> types) {
  if (layer == nullptr) {
    return false;
  }
  for (hw::BasicType type : types) {
    if (layer->is_mappable_on(type)) {
      return true;
    }
  }
  return false;
}

// Whether the FNP can read its input in `padding` from the layer `previous`
// (null: the input of what is being mapped).
bool layout_accepted(InputPadding padding, const Layer* previous) {
  using hw::BasicType;
  // No padding suits a flattened input or a previous layer on no NP or on an FNP. Padded layouts
  // need a CNP or TNP-B previous layer, and row padding also accepts HRC. Any other padding is
  // refused.
  switch (padding) {
    case InputPadding::NoPadding: return previous == nullptr || mappable_on_any(previous, {BasicType::None, BasicType::FNP});
    case InputPadding::RowPadding: return mappable_on_any(previous, {BasicType::CNP, BasicType::TNP_B, BasicType::HRC});
    case InputPadding::LinePadding: return mappable_on_any(previous, {BasicType::CNP, BasicType::TNP_B});
    default: return false;
  }
}

std::string memory_message(const char* what, uint64_t max_bytes, uint64_t bytes) {
  return std::string(what) + " exceeds memory. Maximum size is " + std::to_string(max_bytes) + " bytes. (got " +
         std::to_string(bytes) + " bytes).";
}

}  // namespace

MappingStatus check_fnp_constraints(const HardwareConstraints& constraints, const Layer& layer,
                                    const Layer* previous) {
  MappingStatus status = MappingStatus::success();
  auto refuse = [&](const std::string& message) { status += MappingStatus::layer_error(layer, message); };

  const int input_bits = layer.input_bits();
  const int output_bits = layer.output_bits();
  const int weights_bits = layer.params()->get("weights_bits");
  const bool activation = layer.has_activation();
  const bool flatten = previous == nullptr;

  if (!one_of(input_bits, {4, 8})) {
    refuse("Input should be 4-bit or 8-bit.");
  }
  // Accepts 4 and anything from 8 up: 2 and 6 fail here, and 16 passes here but fails the
  // activation rules below.
  if (output_bits < 8 && output_bits != 4) {
    refuse("Output bits should be 4, 8 or > 8.");
  }
  if (activation) {
    if (!one_of(output_bits, {4, 8})) {
      refuse("With activation output bitwidth should be 4 or 8.");
    }
    if (output_bits == 4 && !layer.has_activation(ActivationType::ReLU)) {
      refuse("4-bit activation is not supported with LUT.");
    }
  } else if (!one_of(output_bits, {8, 28, 32})) {
    refuse("Without activation output bitwidth should be 8, 28 or 32.");
  }
  const InputPadding padding = get_fnp_supported_padding(layer, flatten);
  // A layout the previous layer can't supply is reported as an oversized input.
  if (!layout_accepted(padding, previous)) {
    refuse("Input dimensions are too large to fit in a FNP. The maximum value is " +
           std::to_string(kFnpMaxInputElements) + ".");
  }
  if (!one_of(weights_bits, {4, 8})) {
    refuse("Weights bitwidth should be 4-bit or 8-bit.");
  } else if (weights_bits == 4 && output_bits == 8) {
    refuse("With 4-bit weights, output must be 4-bit or 32-bit.");
  }
  // Tested even when a bit width was already refused above, so one layer can report several
  // errors.
  if (input_bits < weights_bits) {
    refuse("Input bits should be >= weights bits.");
  }
  // Sizing the memories needs valid bit widths and a usable padding, so it is skipped once
  // anything above failed.
  if (status.failed) {
    return status;
  }

  // Without input_shift the shift memory can't be sized, and the input memory check is skipped as
  // well.
  if (!layer.variables().has("input_shift")) {
    refuse("No variable named 'input_shift'.");
    return status;
  }
  const uint64_t shift_entries = fnp_input_shift_24b_size(
      *layer.variables().get("input_shift"), layer.input_dimensions().front(), padding, layer.input_bits());
  if (shift_entries > constraints.input_shift_words) {
    // Limits and sizes are in 24-bit entries, reported at 3 bytes each in 64-bit arithmetic: a
    // limit of 1024 entries reads as 3072 bytes.
    refuse(memory_message("Input shift", 3 * uint64_t{constraints.input_shift_words}, 3 * shift_entries));
  }
  const uint64_t input_words = get_fnp_input_size(layer, flatten);
  if (input_words > constraints.fnp_input_words) {
    // Input words are 32-bit, so each counts as 4 bytes.
    refuse(memory_message("Input size", 4 * uint64_t{constraints.fnp_input_words}, 4 * input_words));
  }
  return status;
}

}  // namespace v2
}  // namespace lumeq
