/*
 * Fills the FNP fields of an NP register image for a Dense1D layer. Word 1 holds mode bits, word 3
 * the input, weight and output width codes, and words 10, 11, 14 and 28 the input geometry of the
 * chosen layout. Word 15 holds the neuron count and record size, and word 17 where the FNP memory
 * lies. The sizes come from the same helpers that build the input and FNP memory images, so the
 * registers describe exactly those images.
 */
#include "v2/fnp_registers.h"

#include <stdexcept>

#include "v2/fnp_memory_formatting.h"
#include "v2/weight_words.h"

namespace lumeq {
namespace v2 {
namespace {

constexpr RegDetail W1_BIT4{4, 1};
constexpr RegDetail W1_LUT{20, 1};
constexpr RegDetail W1_SINGLE_BUFFER{22, 1};
constexpr RegDetail W1_FNP3{24, 1};
constexpr RegDetail W1_BIT25{25, 1};
constexpr RegDetail W3_INPUT_CODE{0, 2};
constexpr RegDetail W3_WEIGHTS_4BIT{3, 1};
constexpr RegDetail W3_WEIGHT_CODE{4, 2};
constexpr RegDetail W3_FNP_WEIGHTS{7, 1};
constexpr RegDetail W3_OUTPUT_CODE{12, 2};
constexpr RegDetail W3_CLIP{14, 1};
constexpr RegDetail W10_HEIGHT{0, 11};
constexpr RegDetail W10_WIDTH{16, 11};
constexpr RegDetail W14_FPKSRAM_SIZE{0, 15};
constexpr RegDetail W14_BIT29{29, 1};
constexpr RegDetail W14_BIT30{30, 1};
constexpr RegDetail W14_BIT31{31, 1};
constexpr RegDetail W15_NEURONS{0, 16};
constexpr RegDetail W15_NEURON_WORDS{16, 15};
constexpr RegDetail W16_BITS_0_17{0, 18};
constexpr RegDetail W17_MEMORY{0, 16};
constexpr RegDetail W17_INTERNAL_MEMORY{20, 1};
constexpr RegDetail W17_BITS_21_23{21, 3};
constexpr RegDetail W28_ROW_WORDS{0, 14};

// What word 17 holds on an FNP2, whose memory lies outside the NP.
constexpr uint32_t kFnp2MemoryCode = 5;

// 4 bits -> 2, 8 bits -> 3.
uint32_t width_code(uint8_t bits, bool wide_ok, const char* message) {
  // The code for 4 bits is 2 and for 8 bits is 3. With `wide_ok` any width from 9 to 32 also gives
  // 3, so 16 gives 3. A width such as 2, or 16 without `wide_ok`, throws with the given message.
  if (bits == 4) return 2;
  if (bits == 8 || (wide_ok && bits > 8 && bits <= 32)) return 3;
  throw std::runtime_error(message);
}

}  // namespace

void configure_fnp_registers(const HardwareConstraints& constraints, NpRegisters* regs, hw::Type type,
                             uint8_t input_bits, uint8_t output_bits, bool activation, const Shape& input_shape,
                             bool single_buffer, const Dense& weights, uint8_t weights_bits, InputPadding padding) {
  // Selects the fixed external-memory code for word 17; any other type takes the FNP3 path there,
  // though bit 24 is set only for FNP3.
  const bool fnp2 = type == hw::Type::FNP2;
  write_fields(regs, {{1, W1_BIT4, 1},
                      {1, W1_LUT, 0},
                      {1, W1_SINGLE_BUFFER, single_buffer},
                      {1, W1_FNP3, type == hw::Type::FNP3},
                      {1, W1_BIT25, 0}});
  // Separate calls keep the checks in order input, weight, output, so the first bad width is the
  // one reported.
  write_fields(regs, {{3, W3_INPUT_CODE, width_code(input_bits, false, "Wrong input_bits at FNP recording.")}});
  write_fields(regs, {{3, W3_WEIGHTS_4BIT, 0},
                      {3, W3_WEIGHT_CODE, width_code(weights_bits, false, "Wrong weight bitwidth at FNP recording.")},
                      {3, W3_FNP_WEIGHTS, 1}});
  // Clipping is set only for outputs of at most 8 bits without activation; a 16-bit output takes
  // code 3 with clipping clear.
  write_fields(regs, {{3, W3_OUTPUT_CODE, width_code(output_bits, true, "Wrong output bitwidth at FNP recording.")},
                      {3, W3_CLIP, output_bits <= 8 && !activation},
                      {3, REG4_EN_ACT, activation},
                      {3, REG4_NP_NUM, 1}});

  const uint64_t x = shape_dim(input_shape, 0);
  const uint64_t y = shape_dim(input_shape, 1);
  const uint64_t c = shape_dim(input_shape, 2);
  uint64_t line_bytes = 0;
  uint64_t row_words = 0;
  // These mirror get_fpksram_size. RowPadding with x=3, c=2 at 4 bits gives 2-byte lines and
  // 1-word rows. LinePadding rounds a line to 4 bytes, ceil(12/32) * 4 = 4, so a row is 4 * 2 / 4
  // = 2 words. NoPadding leaves both at 0.
  if (padding == InputPadding::RowPadding) {
    line_bytes = ceil_div64(uint64_t{input_bits} * x, 8);
    row_words = ceil_div64(line_bytes * c, 4);
  } else if (padding == InputPadding::LinePadding) {
    line_bytes = ceil_div64(uint64_t{input_bits} * x, 8 * 4) * 4;
    row_words = line_bytes * c / 4;
  }
  const uint32_t layer_words = get_layer_word_size(weights, weights_bits, input_shape, padding, input_bits);
  // Guards the modulo in word 17, which only the non-FNP2 path evaluates.
  if (!fnp2 && constraints.fnp3_sram_words == 0) {
    throw std::invalid_argument("The FNP3 SRAM size of the constraints cannot be 0.");
  }
  // On an FNP3, word 17 holds the layer's words modulo the FNP3 SRAM words, e.g. 5000 words with a
  // 4096-word SRAM gives 904. The neuron count is dimension 1 of the (inputs, neurons) weights.
  write_fields(regs, {{10, W10_HEIGHT, y},
                      {10, W10_WIDTH, x},
                      {11, REG11_CHCONT_SIZE, line_bytes},
                      {28, W28_ROW_WORDS, row_words},
                      {28, CNP8_CPK_CHCONT_SIZE, line_bytes},
                      {14, W14_FPKSRAM_SIZE,
                       get_fpksram_size(static_cast<uint32_t>(y), static_cast<uint32_t>(x), static_cast<uint32_t>(c),
                                        input_bits, padding)},
                      {14, W14_BIT29, 1},
                      {14, W14_BIT30, 0},
                      {14, W14_BIT31, 1},
                      {15, W15_NEURONS, weights.dimensions()[1]},
                      {15, W15_NEURON_WORDS, get_neuron_word_size(input_shape, padding, input_bits, weights_bits)},
                      {16, W16_BITS_0_17, 0},
                      {17, W17_MEMORY, fnp2 ? kFnp2MemoryCode : layer_words % constraints.fnp3_sram_words},
                      {17, W17_INTERNAL_MEMORY, !fnp2},
                      {17, W17_BITS_21_23, 0}});
}

}  // namespace v2
}  // namespace lumeq
