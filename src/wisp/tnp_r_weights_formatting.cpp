/*
 * Turns layer tensors into word images appended to a caller's vector. Projections become 64-bit
 * FSRAM words of eight int8 weights, each stored as two 32-bit halves. Per-channel TSRAM variables
 * become 51-bit entries stored as low and high halves, and input shifts are packed three bits per
 * value. Values are range-checked before packing, and tensors read beside a leading one are first
 * checked to hold at least as many elements.
 */
#include "wisp/tnp_r_weights_formatting.h"

#include <stdexcept>
#include <string>

#include "model/helpers.h"
#include "program/register_field.h"

namespace lumeq {
namespace wisp {
namespace {

constexpr uint32_t kWeightsPerFsramWord = 8;

// A 51-bit TSRAM word as its two 32-bit halves.
void push_word(std::vector<uint32_t>* words, uint64_t value) {
  // The low half goes first, then the high half.
  words->push_back(static_cast<uint32_t>(value));
  words->push_back(static_cast<uint32_t>(value >> 32));
}

// The two's-complement field of `bits` bits of a value already range checked.
uint64_t signed_field(int32_t value, uint32_t bits) {
  // Keeps the low `bits` bits of the two's-complement value: -3 in 5 bits gives 0x1D (29).
  return static_cast<uint64_t>(static_cast<uint32_t>(value) & ((1u << bits) - 1u));
}

// Entries of a per-channel variable: its first dimension.
uint64_t entries(const Dense& tensor) {
  const Shape shape = tensor.dimensions();
  // A zero-dimensional tensor counts as zero entries, so nothing is formatted for it.
  return shape.size() == 0 ? 0 : shape[0];
}

// The tensors read beside a leading one must hold at least its entries.
void require_elements(const Dense& tensor, uint64_t count, const char* what) {
  // Compares total element count only, not shape.
  if (tensor.size() < count) {
    panic("The %s tensor holds %llu elements, %llu expected.", what, static_cast<unsigned long long>(tensor.size()),
          static_cast<unsigned long long>(count));
  }
}

std::vector<uint32_t> format_projection(const Dense& weights) {
  const int8_t* values = weights.data<int8_t>();
  const Shape shape = weights.dimensions();
  if (shape.size() != 2) {
    panic("A projection must have two dimensions, got %d.", static_cast<int>(shape.size()));
  }
  const uint32_t rows = shape[0];
  const uint32_t cols = shape[1];
  const std::vector<uint32_t>& strides = weights.strides();
  // Columns are rounded up to blocks of eight: 20 columns make 3 blocks.
  const uint32_t blocks = (cols + kWeightsPerFsramWord - 1) / kWeightsPerFsramWord;
  // Two 32-bit halves per 64-bit word, one word per row and block, all zero to start.
  std::vector<uint32_t> words(size_t{2} * rows * blocks, 0);
  for (uint32_t b = 0; b < blocks; ++b) {
    for (uint32_t r = 0; r < rows; ++r) {
      // Block-major order puts word b * rows + r first: with 64 rows, block 1 row 2 is word 66,
      // halves 132 and 133.
      uint32_t* word = &words[2 * (size_t{b} * rows + r)];
      // The last block may be partial: with 20 columns, block 2 takes k = 0 to 3 and its other
      // bytes stay zero.
      for (uint32_t k = 0; k < kWeightsPerFsramWord && b * kWeightsPerFsramWord + k < cols; ++k) {
        // Indexed through the strides rather than assuming a contiguous row-major layout.
        const uint64_t at = uint64_t{r} * strides[0] + uint64_t{b * kWeightsPerFsramWord + k} * strides[1];
        const uint32_t byte = static_cast<uint8_t>(values[at]);
        // Weights 0 to 3 fill the low half and 4 to 7 the high half, byte k % 4 of each: k = 5
        // goes to bits 8 to 15 of word[1].
        word[k / 4] |= byte << (8 * (k % 4));
      }
    }
  }
  return words;
}

void append(std::vector<uint32_t>* out, const std::vector<uint32_t>& words) {
  out->insert(out->end(), words.begin(), words.end());
}

// 0 and 1 both give 0; 16 and 20 both give 4.
uint32_t floor_log2(uint32_t value) {
  uint32_t log = 0;
  while (value > 1) {
    value >>= 1;
    ++log;
  }
  return log;
}

}  // namespace

void format_fsram_weights(std::vector<uint32_t>* out, const Dense& in_proj, const Dense& out_proj) {
  // in_proj words come before out_proj words for each layer.
  std::vector<uint32_t> words = format_projection(in_proj);
  append(&words, format_projection(out_proj));
  append(out, words);
}

void format_tsram_state_updating_var(std::vector<uint32_t>* out, const Dense& a_imag, const Dense& a_real,
                                     const Dense& internal_state_outputs_shift, const Dense& new_state_scale,
                                     const Dense& new_state_shift) {
  const int16_t* imag = a_imag.data<int16_t>();
  const int16_t* real = a_real.data<int16_t>();
  const int8_t* output_shift = internal_state_outputs_shift.data<int8_t>();
  const uint8_t* scale = new_state_scale.data<uint8_t>();
  const int8_t* state_shift = new_state_shift.data<int8_t>();
  // The entry count comes from A_real's first dimension; the other four tensors must hold at least
  // that many elements.
  const uint64_t count = entries(a_real);
  require_elements(a_imag, count, "A_imag");
  require_elements(internal_state_outputs_shift, count, "internal_state_outputs_shift");
  require_elements(new_state_scale, count, "new_state_scale");
  require_elements(new_state_shift, count, "new_state_shift");
  std::vector<uint32_t> words;
  words.reserve(2 * count);
  for (uint64_t s = 0; s < count; ++s) {
    check_signed_range(output_shift[s], 5);
    check_signed_range(state_shift[s], 6);
    // Bits 0 to 15 hold A_real and bits 16 to 31 A_imag, both as raw 16-bit two's complement.
    const uint32_t low = static_cast<uint32_t>(static_cast<uint16_t>(imag[s])) << 16 | static_cast<uint16_t>(real[s]);
    // From bit 32 up: output shift in 5 bits (32 to 36), scale in 8 (37 to 44) and state shift in
    // 6 (45 to 50), for 51 bits in all.
    const uint64_t high = signed_field(output_shift[s], 5) | uint64_t{scale[s]} << 5 |
                          signed_field(state_shift[s], 6) << 13;
    push_word(&words, low | high << 32);
  }
  append(out, words);
}

void format_tsram_output_var(std::vector<uint32_t>* out, const Dense& scales, const Dense& shift, const Dense& bias,
                             const Dense& bias_shift) {
  const TensorType scale_type = scales.type();
  // Any type other than uint16 or uint8 throws before a word is written.
  if (scale_type != TensorType::uint16 && scale_type != TensorType::uint8) {
    throw std::runtime_error(
        "Error when formattting output scale : Unsupported output scales type in TSRAM formatting.");
  }
  const int8_t* shifts = shift.data<int8_t>();
  const int8_t* biases = bias.data<int8_t>();
  const uint8_t* bias_shifts = bias_shift.data<uint8_t>();
  const uint64_t count = entries(scales);
  require_elements(shift, count, "output shift");
  require_elements(bias, count, "bias");
  require_elements(bias_shift, count, "bias_shift");
  std::vector<uint32_t> words;
  words.reserve(2 * count);
  for (uint64_t i = 0; i < count; ++i) {
    check_signed_range(shifts[i], 6);
    check_unsigned_range(bias_shifts[i], 5);
    // The scale fills bits 0 to 15; uint8 scales are zero-extended.
    const uint64_t scale = scale_type == TensorType::uint16 ? scales.data<uint16_t>()[i] : scales.data<uint8_t>()[i];
    // Shift in bits 16 to 21, bias byte in 22 to 29 and bias_shift in 30 to 34, spanning both
    // halves.
    push_word(&words, scale | signed_field(shifts[i], 6) << 16 | uint64_t{static_cast<uint8_t>(biases[i])} << 22 |
                          uint64_t{bias_shifts[i]} << 30);
  }
  append(out, words);
}

void format_tsram_post_processing_output_var(std::vector<uint32_t>* out, uint16_t timesteps, uint16_t threshold) {
  // The shift is minus floor_log2 of the steps: 16 or 20 steps both give -4.
  const int32_t shift = -static_cast<int32_t>(static_cast<int8_t>(floor_log2(timesteps)));
  check_signed_range(shift, 6);
  std::vector<uint32_t> words;
  // Scale 1 at bit 0, the shift at bit 16 and the threshold from bit 22.
  push_word(&words, 1 | signed_field(shift, 6) << 16 | uint64_t{threshold} << 22);
  append(out, words);
}

void format_tsram_input_shift(std::vector<uint32_t>* out, const Dense& input_shift, uint8_t input_bits) {
  if (input_bits != 8 && input_bits != 16) {
    panic("Input shifts of %d-bit inputs cannot be formatted: the TNP-R takes 8-bit or 16-bit inputs.",
          static_cast<int>(input_bits));
  }
  // 8-bit inputs pack eight shifts to an entry, each written once; 16-bit inputs pack four, each
  // written twice in adjacent 3-bit fields.
  const uint32_t per_word = input_bits == 8 ? 8 : 4;
  const uint32_t copies = input_bits == 8 ? 1 : 2;
  const uint8_t* shifts = input_shift.data<uint8_t>();
  const uint64_t count = entries(input_shift);
  // Only each entry's low half is written, so high halves stay zero; the highest field, bits 21 to
  // 23, fits either way.
  std::vector<uint32_t> words(2 * ((count + per_word - 1) / per_word), 0);
  for (uint64_t c = 0; c < count; ++c) {
    check_unsigned_range(shifts[c], 3);
    const uint32_t j = static_cast<uint32_t>(c % per_word);
    for (uint32_t t = 0; t < copies; ++t) {
      // For a 16-bit input, c = 5 gives j = 1 and fields at bits 6 and 9 of entry 1, its words[2].
      words[2 * (c / per_word)] |= uint32_t{shifts[c]} << (3 * copies * j + 3 * t);
    }
  }
  append(out, words);
}

// One entry of two zero halves.
void format_tsram_post_processing_input_shift(std::vector<uint32_t>* out) { push_word(out, 0); }

}  // namespace wisp
}  // namespace lumeq
