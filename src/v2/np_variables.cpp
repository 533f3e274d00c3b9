/*
 * Encodes an NP's quantization variables into word arrays: two-word neuron records, packed
 * input-shift bytes, packed merge-shift bytes and the 1024-word activation LUT. Tensors are read
 * through ElementReader, by flat position or by channel index. Each encoder works on a window that
 * starts at a given neuron or channel.
 */
#include "v2/np_variables.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "program/register_field.h"
#include "v2/np_register_fields.h"
#include "v2/tensor_elements.h"

namespace lumeq {
namespace v2 {

namespace {

constexpr RegDetail VARS_W1_OUTPUT_SCALES{0, 8};
constexpr RegDetail VARS_W1_ACT_SHIFT_LOW{27, 5};
constexpr RegDetail VARS_W2_ACT_SHIFT_HIGH{0, 1};
constexpr RegDetail VARS_W2_ACT_SCALES{1, 8};
constexpr RegDetail VARS_W2_MAX_VALUE{0, 8};

constexpr uint32_t kLutWords = 1024;
constexpr uint32_t kLutEntryBits = 14;

// Each neuron field below is written only when its tensor is given; a missing tensor leaves its
// bits 0.
template <typename T>
std::optional<ElementReader<T>> reader(const Dense* tensor) {
  return tensor ? std::optional<ElementReader<T>>(ElementReader<T>(*tensor)) : std::nullopt;
}

// Rounds up, so 9 entries in groups of 8 give 2. The sum is taken in 64 bits before the result is
// cast back to 32.
uint32_t ceil_div(uint64_t a, uint32_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Packs one byte per entry, entry k at byte k, into `words` words.
template <typename ByteOf>
std::vector<uint32_t> pack_bytes(uint32_t count, uint32_t words, ByteOf byte_of) {
  std::vector<uint32_t> image(words, 0);
  for (uint32_t k = 0; k < count; ++k) {
    // Bytes fill each word from the low end, so entry 5 lands in word 1, bits 8..15.
    image[k / 4] |= uint32_t{byte_of(k)} << (8 * (k % 4));
  }
  return image;
}

}  // namespace

std::vector<uint32_t> format_cnp_tnp_variables(const Dense* max_value, const Dense* max_value_shift,
                                               const Dense* activation_shift, const Dense* activation_scales,
                                               const Dense* output_shift, const Dense* bias_shift,
                                               const Dense* bias, const Dense* output_scales,
                                               uint32_t start_neuron, uint32_t count) {
  const auto scales = reader<uint8_t>(output_scales);
  const auto biases = reader<int8_t>(bias);
  const auto bias_shifts = reader<uint8_t>(bias_shift);
  const auto max_shifts = reader<uint8_t>(max_value_shift);
  const auto max_values = reader<uint8_t>(max_value);
  const auto out_shifts = reader<int8_t>(output_shift);
  const auto act_shifts = reader<int8_t>(activation_shift);
  const auto act_scales = reader<uint8_t>(activation_scales);

  // Two words per neuron in the window. j is the window slot and n the tensor position, so with
  // start_neuron 8 neuron 10 fills words 4 and 5.
  std::vector<uint32_t> image(uint64_t{count} * 2, 0);
  for (uint32_t j = 0; j < count; ++j) {
    const uint64_t n = uint64_t{start_neuron} + j;
    uint32_t* first = &image[2 * uint64_t{j}];
    uint32_t* second = first + 1;
    if (scales) set_field(first, VARS_W1_OUTPUT_SCALES, scales->at_position(n));
    // The cast keeps the two's-complement byte, so a bias of -3 is stored as 0xFD.
    if (biases) set_field(first, VARS_W1_BIAS, static_cast<uint8_t>(biases->at_position(n)));
    if (bias_shifts) set_field(first, VARS_W1_BIAS_SHIFT, bias_shifts->at_position(n));
    if (out_shifts) set_field(first, VARS_W1_OUT_SHIFT, signed_bits(out_shifts->at_position(n), 6));
    if (max_shifts) set_field(first, VARS_W1_MAX_SHIFT, max_shifts->at_position(n));
    // The shift is masked to 6 bits without a range check. Its low 5 bits go to the first word and
    // bit 5 to the second, so -1 becomes 0x3F, written as 0x1F and 1.
    if (act_shifts) {
      const uint32_t six_bits = static_cast<uint32_t>(act_shifts->at_position(n)) & 0x3F;
      set_field(first, VARS_W1_ACT_SHIFT_LOW, six_bits & 0x1F);
      set_field(second, VARS_W2_ACT_SHIFT_HIGH, six_bits >> 5);
    }
    if (act_scales) set_field(second, VARS_W2_ACT_SCALES, act_scales->at_position(n));
    if (max_values) set_field(second, VARS_W2_MAX_VALUE, max_values->at_position(n));
  }
  return image;
}

std::vector<uint32_t> format_input_shift(const Dense& shift, uint32_t first_channel, uint32_t count) {
  const ElementReader<uint8_t> shifts(shift);
  // A count of 0 takes the tensor's whole element count; the one-argument overload relies on this,
  // together with first_channel 0.
  const uint32_t n = count != 0 ? count : static_cast<uint32_t>(std::min<uint64_t>(shifts.count(), UINT32_MAX));
  // Two words are reserved per group of 8 channels, so 10 channels take 4 words while their bytes
  // fill only 3, and the rest stay 0.
  return pack_bytes(n, 2 * ceil_div(n, 8),
                    [&](uint32_t k) { return shifts.at_position(uint64_t{first_channel} + k); });
}

std::vector<uint32_t> format_input_shift(const Dense& shift) { return format_input_shift(shift, 0, 0); }

uint32_t cnp_tnp_input_shift_24b_size(const Dense& shift) { return ceil_div(shift.size(), 8); }

std::vector<uint32_t> format_merge_layer_shift(const std::shared_ptr<const Dense>& a_shift,
                                               const std::shared_ptr<const Dense>& b_shift,
                                               const std::shared_ptr<const Dense>& output_shift,
                                               uint32_t first_channel, uint32_t count) {
  // An empty window returns before the null check, so missing shift tensors are accepted when
  // count is 0.
  if (count == 0) {
    return {};
  }
  if (!a_shift || !b_shift || !output_shift) {
    throw std::invalid_argument("Merge shifts need the a_shift, b_shift and output_shift variables.");
  }
  const ElementReader<uint8_t> a(*a_shift);
  const ElementReader<uint8_t> b(*b_shift);
  const ElementReader<int8_t> o(*output_shift);
  return pack_bytes(count, ceil_div(count, 4), [&](uint32_t k) {
    const uint32_t c = first_channel + k;
    const int32_t av = a.at({c}), bv = b.at({c}), ov = o.at({c});
    // Each byte holds |a - b| in its low bits, the 3-bit signed code of max(a, b) + o in bits
    // 4..6, and bit 7 when b >= a. For example, a 2, b 5 and o -3 give 3 + 16*2 + 128 = 163.
    const uint32_t code = signed_bits(std::max(av, bv) + ov, 3);
    const uint32_t difference = static_cast<uint32_t>(av > bv ? av - bv : bv - av);
    // A difference above 15 carries into the code bits, within the byte.
    return static_cast<uint8_t>(difference + 16 * code + (bv >= av ? 128 : 0));
  });
}

std::vector<uint32_t> format_lut_values_for_cnp(const Dense* lut) {
  // Any size whose half, rounded down, is 1024 is accepted; only the first 2048 entries are read.
  if (!lut || lut->size() / 2 != kLutWords) {
    throw std::runtime_error("Wrong size for LUT.");
  }
  const ElementReader<int32_t> entries(*lut);
  std::vector<uint32_t> image(kLutWords, 0);
  for (uint32_t k = 0; k < kLutWords; ++k) {
    // Each word holds two 14-bit signed entries: entry 2k in bits 0..13 and entry 2k+1 in bits
    // 16..29. For example, -1 and 1 give 0x00013FFF.
    image[k] = signed_bits(entries.at_position(2 * k), kLutEntryBits) |
               (signed_bits(entries.at_position(2 * k + 1), kLutEntryBits) << 16);
  }
  return image;
}

}  // namespace v2
}  // namespace lumeq
