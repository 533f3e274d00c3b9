/*
 * Chooses the layout an FNP gives a Dense1D input, then derives the input-memory and input-shift
 * sizes from it. get_fnp_supported_padding picks the layout from the input shape, the bit width
 * and the kind of layer feeding this one. get_fpksram_size turns shape, width and layout into
 * 32-bit words. get_fnp_input_size and fnp_input_shift_24b_size are built on these two. Sizes are
 * computed in 64 bits and checked against 32 bits before they are narrowed, so an overflow throws
 * rather than wrapping.
 */
#include "v2/fnp_input_geometry.h"

#include <limits>
#include <stdexcept>

namespace lumeq {
namespace v2 {
namespace {

// Bound that each 64-bit intermediate size is checked against before it is narrowed to 32 bits.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

// Rounds up, e.g. ceil_div(10, 4) = 2 + 1 = 3; the divisor must not be zero.
uint64_t ceil_div(uint64_t value, uint64_t divisor) { return value / divisor + (value % divisor != 0); }

uint64_t round_up_4(uint64_t value) { return ceil_div(value, 4) * 4; }

// A count brought up to a multiple of 4 while choosing the layout; the
// layout is undefined when that leaves 32 bits.
uint64_t padded_count(uint64_t count) {
  const uint64_t padded = round_up_4(count);
  if (padded > kMaxU32) {
    throw std::runtime_error("Error when formatting the FNP inputs, the padding is undefined.");
  }
  return padded;
}

uint32_t checked_words(uint64_t words) {
  if (words > kMaxU32) {
    throw std::runtime_error("FNP input memory size overflows 32 bits.");
  }
  return static_cast<uint32_t>(words);
}

// Bytes of `elements` elements of `bits` bits.
uint64_t packed_bytes(uint64_t elements, uint64_t bits) { return ceil_div(elements * bits, 8); }

// Counts elements plus padding bytes against kFnpMaxInputElements; a layout that exceeds it is
// reported as InvalidPadding.
bool fits(uint64_t elements_and_padding) { return elements_and_padding <= kFnpMaxInputElements; }

}  // namespace

// Only NoPadding is possible for a flattened input, or for one not fed by a convolutional or HRC
// layer. For example, 10 elements at 4 bits take 5 bytes, padded to 8, and 10 + 3 = 13 fits.
// LinePadding is tried first for 8-bit conv-fed inputs, and RowPadding is the fallback.
InputPadding get_fnp_supported_padding(const Layer& layer, bool flatten) {
  const Shape input = layer.input_dimensions().front();
  const uint64_t x = shape_dim(input, 0);
  const uint64_t y = shape_dim(input, 1);
  const uint64_t c = shape_dim(input, 2);
  const uint64_t bits = layer.input_bits();
  const int weights_bits = layer.params()->get("weights_bits");

  // With `flatten` both flags stay false, so only the NoPadding branch is reachable; only the
  // first inbound layer is examined.
  bool conv_fed = false;
  bool hrc_fed = false;
  if (!flatten) {
    const auto inbounds = layer.inbound_layers();
    if (!inbounds.empty()) {
      const Layer& inbound = *inbounds.front();
      conv_fed = inbound.is_mappable_on(hw::BasicType::CNP) || inbound.is_mappable_on(hw::BasicType::TNP_B);
      hrc_fed = inbound.is_mappable_on(hw::BasicType::HRC);
    }
  }

  if (!conv_fed && !hrc_fed) {
    const uint64_t n = x * y * c;
    const uint64_t bytes = packed_bytes(n, bits);
    return fits(n + padded_count(bytes) - bytes) ? InputPadding::NoPadding : InputPadding::InvalidPadding;
  }
  // At 8 bits one element is one byte, so padding x to 4 pads each line to a word: x=5, y=3, c=2
  // gives 8 * 3 * 2 = 48.
  if (bits == 8 && weights_bits == 8 && conv_fed && fits(padded_count(x) * y * c)) {
    return InputPadding::LinePadding;
  }
  // Per row, the C lines are packed together and the row is padded to a word. For x=3, c=2 at 4
  // bits, row_bytes = 3, padded to 4, so each row counts 6 + 1 = 7, times y.
  const uint64_t row_bytes = packed_bytes(x * c, bits);
  return fits((x * c + padded_count(row_bytes) - row_bytes) * y) ? InputPadding::RowPadding
                                                                  : InputPadding::InvalidPadding;
}

// Missing dimensions count as 1 through shape_dim, so a 1-D input (n) flattens to (1, 1, n).
Shape get_fnp_input_dim(const Layer& layer, bool flatten) {
  const Shape input = layer.input_dimensions().front();
  if (!flatten) {
    return input;
  }
  const uint64_t flat = shape_dim(input, 0) * shape_dim(input, 1) * shape_dim(input, 2);
  if (flat > kMaxU32) {
    throw std::runtime_error("FNP input memory size overflows 32 bits.");
  }
  return Shape{1, 1, static_cast<uint32_t>(flat)};
}

// For example, NoPadding with 10 elements at 4 bits is 40 bits, which is 2 words. RowPadding with
// x=3, c=2 at 4 bits uses 2-byte lines, 4 bytes per row, so 1 word per row. LinePadding with the
// same shape pads each line to 4 bytes, so 2 words per row.
uint32_t get_fpksram_size(uint32_t y, uint32_t x, uint32_t c, uint8_t input_bits, InputPadding padding) {
  const uint64_t bits = input_bits;
  switch (padding) {
    case InputPadding::NoPadding: return checked_words(ceil_div(uint64_t{x} * y * c * bits, 32));
    case InputPadding::RowPadding: return checked_words(y * ceil_div(packed_bytes(x, bits) * c, 4));
    case InputPadding::LinePadding: return checked_words(uint64_t{y} * c * round_up_4(packed_bytes(x, bits)) / 4);
    default: throw std::runtime_error("Unsupported padding.");
  }
}

// The shape's dimension 1 goes first because get_fpksram_size takes the height before the width.
uint32_t get_fnp_input_size(const Layer& layer, bool flatten) {
  const Shape input = get_fnp_input_dim(layer, flatten);
  return get_fpksram_size(static_cast<uint32_t>(shape_dim(input, 1)), static_cast<uint32_t>(shape_dim(input, 0)),
                          static_cast<uint32_t>(shape_dim(input, 2)), layer.input_bits(),
                          get_fnp_supported_padding(layer, flatten));
}

// NoPadding counts the shift tensor's own bytes. The padded layouts count every slot of the input
// memory, padding included: 32 * words / input_bits slots, eight per entry. For example, 2 words
// at 4 bits is 16 slots, which is 2 entries.
uint32_t fnp_input_shift_24b_size(const Dense& input_shift, const Shape& input_shape, InputPadding padding,
                                  uint8_t input_bits) {
  // One 24-bit entry holds the shifts of 8 input elements.
  constexpr uint64_t kElementsPerEntry = 8;
  switch (padding) {
    case InputPadding::NoPadding:
      return checked_words(ceil_div(input_shift.size() * bytes_per_element(input_shift.type()), kElementsPerEntry));
    case InputPadding::RowPadding:
    case InputPadding::LinePadding: {
      // Guards the division by input_bits below.
      if (input_bits == 0) {
        throw std::invalid_argument("FNP input bits cannot be 0.");
      }
      const uint64_t words =
          get_fpksram_size(static_cast<uint32_t>(shape_dim(input_shape, 1)),
                           static_cast<uint32_t>(shape_dim(input_shape, 0)),
                           static_cast<uint32_t>(shape_dim(input_shape, 2)), input_bits, padding);
      return checked_words(ceil_div(32 * words / input_bits, kElementsPerEntry));
    }
    default: throw std::runtime_error("Unsupported padding.");
  }
}

}  // namespace v2
}  // namespace lumeq
