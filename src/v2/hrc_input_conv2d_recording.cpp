/*
 * Builds the HRC program of an InputConv2D layer and sizes its SRAM.
 * record_program_input_conv2d_layer fills a five-word register image through
 * configure_hrc_registers and records it first. It then records each colour's weight SRAM, the LUT
 * when the activation is a LUT, and the output-stage SRAM. It ends with a copy of register word 0
 * with enable cleared, then 1 and 0 written to the control address. Each SRAM write follows a
 * select-word write naming its target SRAM. get_hrc_sram_size counts the weight images plus the
 * non-LUT activation records and pads them with pad_for_xl.
 */
#include "v2/hrc_input_conv2d_recording.h"

#include <stdexcept>
#include <string>

#include "layers/has_geometry.h"
#include "mapping/hw_ident.h"
#include "model/layer_enums.h"
#include "program/hrc_sram_formatting.h"
#include "v2/layer_variables.h"
#include "v2/np_register_fields.h"
#include "v2/tensor_elements.h"
#include "v2/weight_words.h"

namespace lumeq {
namespace v2 {
namespace {

// Word 0 mode bits. The "AGAIN" and "THIRD" fields are written with the same value as their first
// field.
constexpr RegDetail W0_ENABLE{0, 1};
constexpr RegDetail W0_KERNEL_CODE{4, 3};
constexpr RegDetail W0_OUTPUT_CODE{8, 2};
constexpr RegDetail W0_RELU{10, 1};
constexpr RegDetail W0_LUT{11, 1};
constexpr RegDetail W0_ONE_CHANNEL{12, 1};
constexpr RegDetail W0_VALID{13, 1};
constexpr RegDetail W0_LUT_AGAIN{15, 1};
constexpr RegDetail W0_MAX_POOL{16, 1};
constexpr RegDetail W0_MAX_POOL_AGAIN{17, 1};
constexpr RegDetail W0_VALID_AGAIN{20, 1};
constexpr RegDetail W0_VALID_THIRD{21, 1};
constexpr RegDetail W0_POOL_SIZE{24, 4};
constexpr RegDetail W0_POOL_SIZE_AGAIN{28, 4};
constexpr RegDetail W1_STRIDE{0, 5};
constexpr RegDetail W1_STRIDE_AGAIN{8, 5};
constexpr RegDetail W1_POOL_STRIDE{16, 4};
constexpr RegDetail W1_POOL_STRIDE_AGAIN{24, 4};
constexpr RegDetail W3_PAD_FIRST_BEFORE{0, 2};
constexpr RegDetail W3_PAD_FIRST_AFTER{4, 2};
constexpr RegDetail W3_PAD_SECOND_BEFORE{8, 2};
constexpr RegDetail W3_PAD_SECOND_AFTER{12, 2};
constexpr RegDetail W4_BITS_0_8{0, 9};
constexpr RegDetail W4_LAST_FILTER{16, 9};

// Addresses inside the HRC register target.
constexpr uint16_t kControlAddress = 0;
// The register image is written at 8 and the SRAM select word at 32. Each SRAM image goes to
// kSramAddress in the SRAM target.
constexpr uint16_t kRegistersAddress = 8;
constexpr uint16_t kSramSelectAddress = 32;
constexpr uint16_t kSramAddress = 40;

// A LUT image is exactly 2048 words, each holding one entry reduced to 14 bits.
constexpr uint32_t kLutEntries = 2048;
constexpr uint32_t kLutEntryBits = 14;

// Maps a kernel size to its 3-bit field code; any size not listed throws.
uint32_t kernel_code(uint32_t kernel_size) {
  switch (kernel_size) {
    case 3: return 0;
    case 4: return 1;
    case 5: return 2;
    case 7: return 3;
    case 16: return 4;
    default: throw std::runtime_error("Wrong kernel size at HRC recording.");
  }
}

uint32_t output_code(uint8_t output_bits) {
  if (output_bits == 4) return 2;
  if (output_bits == 8) return 3;
  throw std::runtime_error("Wrong output bitwidth when programming HRC: " + std::to_string(output_bits) +
                           "-bit found\nonly 8-bit and 4-bit are supported.");
}

// Clamps a negative value to 0, e.g. the default window -1 becomes 0.
uint32_t non_negative(int value) { return value < 0 ? 0 : static_cast<uint32_t>(value); }

// A field write of a word being filled, with the overflow check.
void put(std::vector<uint32_t>* regs, uint32_t word, const RegDetail& field, uint64_t value) {
  // A value wider than its field panics rather than being truncated, e.g. 4 in a 2-bit pad field.
  if ((value >> field.width) != 0) {
    panic_field_overflow(value, field.width);
  }
  set_field(&regs->at(word), field, static_cast<uint32_t>(value));
}

// Builds the non-LUT output stage; max_value and max_value_shift are optional and passed as null
// when absent.
std::vector<uint32_t> activation_records(const Layer& layer) {
  const Variables& vars = layer.variables();
  return format_hrc_activations(*vars.get("output_shift"), *vars.get("output_scales"),
                                variable_or_null(layer, "max_value_shift"), variable_or_null(layer, "max_value"),
                                *vars.get("bias_shift"), *vars.get("bias"));
}

}  // namespace

// Counts the same weight images and activation records the recorder writes, formatting them only
// to take their sizes.
uint32_t get_hrc_sram_size(const Layer& layer) {
  uint64_t words = 0;
  for (const auto& image : format_hrc_weights(*layer.variables().get("weights"))) {
    words += image.size();
  }
  words += activation_records(layer).size();
  return narrow_size(pad_for_xl(words));
}

void configure_hrc_registers(std::vector<uint32_t>* registers, uint32_t kernel_size, uint8_t output_bits,
                             ActivationType activation, const Shape& input_shape, Padding padding, PoolType pool_type,
                             int pool_size, int pool_stride, uint32_t kernel_stride, const Dense& padding_value,
                             const ConvolutionalCalculatedParams& conv, uint32_t filters) {
  // With exactly five words, each `put` below addresses an existing word 0 to 4.
  if (registers->size() != kHrcRegisterWords) {
    throw std::invalid_argument("The HRC register image holds 5 words.");
  }
  // Word 0 arrives holding the caller's starting value; these writes set the mode fields on top of
  // it.
  put(registers, 0, W0_KERNEL_CODE, kernel_code(kernel_size));
  put(registers, 0, W0_OUTPUT_CODE, output_code(output_bits));
  const bool lut = activation == ActivationType::LUT;
  put(registers, 0, W0_RELU, activation == ActivationType::ReLU);
  put(registers, 0, W0_LUT, lut);
  put(registers, 0, W0_LUT_AGAIN, lut);
  // A shape with fewer than three dimensions gives 0 channels and throws; only 1 or 3 channels are
  // accepted.
  const uint32_t channels = input_shape.size() > 2 ? input_shape[2] : 0;
  if (channels != 1 && channels != 3) {
    throw std::runtime_error("Wrong number of channles at HRC recording.");
  }
  put(registers, 0, W0_ONE_CHANNEL, channels == 1);
  // Only Valid, Same and SameUpper are accepted; just Valid sets the three valid bits.
  if (padding != Padding::Valid && padding != Padding::Same && padding != Padding::SameUpper) {
    throw std::runtime_error("Wrong padding at HRC recording.");
  }
  const bool valid = padding == Padding::Valid;
  put(registers, 0, W0_VALID, valid);
  put(registers, 0, W0_VALID_AGAIN, valid);
  put(registers, 0, W0_VALID_THIRD, valid);
  if (pool_type != PoolType::NoPooling && pool_type != PoolType::Max) {
    throw std::runtime_error("Wrong pooling at HRC recording.");
  }
  const bool max_pool = pool_type == PoolType::Max;
  // An unpooled layer has no window, whatever its parameters name: its
  // window and stride fields hold 0, as for the default window -1, so that
  // the program does not depend on values no operation reads.
  const uint32_t window = max_pool ? non_negative(pool_size) : 0;
  const uint32_t window_stride = max_pool ? non_negative(pool_stride) : 0;
  put(registers, 0, W0_POOL_SIZE, window);
  put(registers, 0, W0_POOL_SIZE_AGAIN, window);
  put(registers, 0, W0_MAX_POOL, max_pool);
  put(registers, 0, W0_MAX_POOL_AGAIN, max_pool);

  put(registers, 1, W1_STRIDE, kernel_stride);
  put(registers, 1, W1_STRIDE_AGAIN, kernel_stride);
  put(registers, 1, W1_POOL_STRIDE, window_stride);
  put(registers, 1, W1_POOL_STRIDE_AGAIN, window_stride);

  // Word 2 takes up to three padding bytes, one per channel, at bits 0, 8 and 16; a missing value
  // is written as 0.
  const ElementReader<uint8_t> pad_values(padding_value);
  for (uint32_t k = 0; k < 3; ++k) {
    put(registers, 2, RegDetail{8 * k, 8}, k < pad_values.count() ? pad_values.at_position(k) : 0);
  }

  // Pads are reported as unsigned: a negative one overflows its field.
  auto pad = [](int32_t value) { return static_cast<uint64_t>(static_cast<uint32_t>(value)); };
  put(registers, 3, W3_PAD_FIRST_BEFORE, pad(conv.pad_left));
  put(registers, 3, W3_PAD_FIRST_AFTER, pad(conv.pad_right));
  put(registers, 3, W3_PAD_SECOND_BEFORE, pad(conv.pad_top));
  put(registers, 3, W3_PAD_SECOND_AFTER, pad(conv.pad_bottom));

  put(registers, 4, W4_BITS_0_8, 0);
  // Stores the last filter index: 512 filters gives 511, which fits 9 bits, while 0 filters wraps
  // to 0xFFFFFFFF and panics.
  put(registers, 4, W4_LAST_FILTER, static_cast<uint32_t>(filters - 1));
}

// A null tensor or one of any size other than 2048 throws; each entry is reduced to 14 bits by
// signed_bits.
std::vector<uint32_t> format_lut_values_for_hrc(const Dense* lut_values) {
  if (!lut_values || lut_values->size() != kLutEntries) {
    throw std::runtime_error("Wrong size for LUT.");
  }
  const ElementReader<int32_t> entries(*lut_values);
  std::vector<uint32_t> words(kLutEntries, 0);
  for (uint32_t i = 0; i < kLutEntries; ++i) {
    words[i] = signed_bits(entries.at_position(i), kLutEntryBits);
  }
  return words;
}

void record_program_hrc_sram(program::Record* record, const RegDetail& select, const std::vector<uint32_t>& words) {
  // An empty image records nothing, not even its select word.
  if (words.empty()) return;
  uint32_t select_word = 0;
  set_field(&select_word, select, 1);
  // The select word, with one bit set, is followed by a zero word and precedes the SRAM data it
  // routes.
  record->add_np_track(hw::HRC_IDENT, dma::Target::HrcRegisters, kSramSelectAddress, {select_word, 0}, true, true);
  record->add_np_track(hw::HRC_IDENT, dma::Target::HrcSram, kSramAddress, words, true, true);
}

std::unique_ptr<program::Record> record_program_input_conv2d_layer(const Device& device, const Layer& layer) {
  const LayerParams& params = *layer.params();
  const auto filters = static_cast<uint32_t>(params.get("filters"));
  const auto kernel_size = static_cast<uint32_t>(params.get("kernel_size"));
  const uint8_t output_bits = layer.output_bits();
  const auto activation = static_cast<ActivationType>(params.get("activation"));
  const Shape input = layer.input_dimensions().front();
  const auto padding = static_cast<Padding>(params.get("padding"));
  // A pool_type of no pooling kind runs unpooled on the CPU, and so here.
  const PoolType pool_type = pooling_kind(params.get("pool_type"));
  const int pool_stride = params.get("pool_stride");
  const int pool_size = params.get("pool_size");
  const auto kernel_stride = static_cast<uint32_t>(params.get("kernel_stride"));
  const Dense& padding_value = *layer.variables().get("padding_value");
  // The reference cast throws std::bad_cast when the layer has no convolution parameters.
  const ConvolutionalCalculatedParams& conv = dynamic_cast<const HasConvParams&>(layer).conv_calculated_params();

  // Word 0 starts at 1, the enable bit.
  std::vector<uint32_t> registers{1, 0, 0, 0, 0};
  configure_hrc_registers(&registers, kernel_size, output_bits, activation, input, padding, pool_type, pool_size,
                          pool_stride, kernel_stride, padding_value, conv, filters);

  const Variables& vars = layer.variables();
  const auto weights = format_hrc_weights(*vars.get("weights"));

  auto record = program::new_record(device.version());
  record->add_np_track(hw::HRC_IDENT, dma::Target::HrcRegisters, kRegistersAddress, registers, true, true);
  const RegDetail colours[3] = {HRC_SRAM_SELECT_R, HRC_SRAM_SELECT_G, HRC_SRAM_SELECT_B};
  // Records at most three colour images, R, G and B in order; fewer weight images record fewer.
  for (size_t c = 0; c < 3 && c < weights.size(); ++c) {
    record_program_hrc_sram(record.get(), colours[c], weights[c]);
  }
  std::vector<uint32_t> output_stage;
  // With a LUT, the LUT SRAM is recorded and the output stage uses the LUT variables; otherwise it
  // uses the plain activation records.
  if (activation == ActivationType::LUT) {
    record_program_hrc_sram(record.get(), HRC_SRAM_SELECT_LUT,
                            format_lut_values_for_hrc(variable_or_null(layer, "lut_values")));
    output_stage = format_hrc_lut_variables(*vars.get("output_scales"), *vars.get("bias"), *vars.get("bias_shift"),
                                            *vars.get("output_shift"), *vars.get("activation_shift"),
                                            *vars.get("activation_scales"));
  } else {
    output_stage = activation_records(layer);
  }
  record_program_hrc_sram(record.get(), HRC_SRAM_SELECT_ACT, output_stage);

  // Written after all SRAM data: word 0 again with enable cleared, then a 1 followed by a 0 at the
  // control address.
  uint32_t stop = registers[0];
  set_field(&stop, W0_ENABLE, 0);
  record->add_np_track(hw::HRC_IDENT, dma::Target::HrcRegisters, kRegistersAddress, {stop}, true, true);
  record->add_np_track(hw::HRC_IDENT, dma::Target::HrcRegisters, kControlAddress, {1}, true, true);
  record->add_np_track(hw::HRC_IDENT, dma::Target::HrcRegisters, kControlAddress, {0}, true, true);
  return record;
}

}  // namespace v2
}  // namespace lumeq
