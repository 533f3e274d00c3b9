/*
 * Builds the HRC program of an InputConvolutional layer. It packs the parameters and the padding
 * geometry into eight configuration words, turns the weights into one SRAM image per colour and
 * the thresholds and steps into one interleaved image, and appends each as a block on the HRC
 * identifier. Every SRAM image is preceded by a select word at address 32 that picks which SRAM
 * the data written at address 40 fills. The record ends by rewriting configuration word 0 with the
 * enable bit cleared, then writing 1 and then 0 to the start address. get_hrc_sram_size repeats
 * the same formatting to count words.
 */
#include "v1/hrc_recording.h"

#include <algorithm>
#include <stdexcept>

#include "device/device.h"
#include "layers/input_convolutional.h"
#include "mapping/hw_ident.h"
#include "model/layer_impl.h"
#include "program/dma_config_ops.h"
#include "program/hrc_sram_formatting.h"
#include "v1/np_registers.h"

namespace lumeq {
namespace v1 {
namespace {

// Words 5 to 7 are never set and stay 0.
constexpr uint32_t kHrcRegisterWords = 8;
constexpr uint16_t kConfigAddress = 8;
constexpr uint16_t kStartAddress = 0;
constexpr uint16_t kSramSelectAddress = 32;
constexpr uint16_t kSramAddress = 40;
constexpr uint32_t kThresholdBits = 24;

// Word 0
constexpr RegDetail HRC0_ENABLE{0, 1};
// Kernel 3 is encoded by leaving both kernel bits at 0.
constexpr RegDetail HRC0_KERNEL_5{4, 1};
constexpr RegDetail HRC0_KERNEL_7{5, 1};
// Maps act_bits 1, 2 and 4 to codes 0, 1 and 2, which fit the 2-bit field.
constexpr RegDetail HRC0_ACT_BITS{8, 2};  // act_bits / 2
constexpr RegDetail HRC0_ONE_CHANNEL{12, 1};
// Valid padding sets the same flag at three places in word 0: bits 13, 20 and 21.
constexpr RegDetail HRC0_VALID_13{13, 1};
constexpr RegDetail HRC0_MAX_POOL_Y{16, 1};
constexpr RegDetail HRC0_MAX_POOL_X{17, 1};
constexpr RegDetail HRC0_VALID_20{20, 1};
constexpr RegDetail HRC0_VALID_21{21, 1};
// Word 1
constexpr RegDetail HRC1_STRIDE_Y{0, 3};
constexpr RegDetail HRC1_STRIDE_X{4, 3};
// Word 2: the padding value for each colour
constexpr RegDetail HRC2_PADDING_VALUE[] = {{0, 8}, {8, 8}, {16, 8}};
// Word 3
constexpr RegDetail HRC3_PAD_LEFT{0, 3};
constexpr RegDetail HRC3_PAD_RIGHT{4, 3};
constexpr RegDetail HRC3_PAD_TOP{8, 3};
constexpr RegDetail HRC3_PAD_BOTTOM{12, 3};
// Word 4
constexpr RegDetail HRC4_RESERVED_0{0, 9};
// Stores filters minus one, so the table's largest count of 512 becomes 511, the 9-bit maximum.
constexpr RegDetail HRC4_FILTERS{16, 9};  // filters - 1

// Every HRC block this file records goes through here, with the same two trailing flags.
void add_hrc_block(program::Record* record, dma::Target target, uint16_t address,
                   const std::vector<uint32_t>& words) {
  record->add_np_track(hw::HRC_IDENT, target, address, words, true, true);
}

// The geometry gives -1 after the image only for windows of 1 or 2 that end
// before an even image's last column or row, which the HRC never runs; were
// one written, nothing is read there, which the HRC is told as no padding
// rather than a wrapped 3-bit field.
uint32_t hrc_pad(int32_t pad) { return static_cast<uint32_t>(std::max(pad, 0)); }

// Shared by the recorder and the size query, so the counted size and the recorded image come from
// the same conversion of act_step into 1/16 units.
std::vector<uint32_t> act_step_image(const Layer& layer) {
  const std::shared_ptr<Dense> steps = get_threshold_t16_from_act_steps(*layer.variables().get("act_step"));
  return format_hrc_act_step(*layer.variables().get("threshold"), *steps);
}

}  // namespace

std::vector<uint32_t> format_hrc_registers(const LayerParams& params, const ConvolutionalCalculatedParams& conv) {
  std::vector<uint32_t> regs(kHrcRegisterWords, 0);
  const int kernel_height = params.get("kernel_height");
  const bool valid = params.get("padding") == static_cast<int>(Padding::Valid);
  const bool max_pool = params.get("pool_type") == static_cast<int>(PoolType::Max);
  set_field(&regs[0], HRC0_ENABLE, 1);
  set_field(&regs[0], HRC0_KERNEL_5, kernel_height == 5);
  set_field(&regs[0], HRC0_KERNEL_7, kernel_height == 7);
  set_field(&regs[0], HRC0_ACT_BITS, static_cast<uint32_t>(params.get("act_bits") / 2));
  // Any channel count other than 3 sets the one-channel flag.
  set_field(&regs[0], HRC0_ONE_CHANNEL, params.get("input_channels") != 3);
  set_field(&regs[0], HRC0_VALID_13, valid);
  // A pooling flag is set only for Max pooling of size 2 on that axis; size 1 leaves it at 0.
  set_field(&regs[0], HRC0_MAX_POOL_Y, max_pool && params.get("pooling_height") == 2);
  set_field(&regs[0], HRC0_MAX_POOL_X, max_pool && params.get("pooling_width") == 2);
  set_field(&regs[0], HRC0_VALID_20, valid);
  set_field(&regs[0], HRC0_VALID_21, valid);
  set_field(&regs[1], HRC1_STRIDE_Y, static_cast<uint32_t>(params.get("stride_y")));
  set_field(&regs[1], HRC1_STRIDE_X, static_cast<uint32_t>(params.get("stride_x")));
  // The same padding value is written into all three colour fields.
  const auto padding_value = static_cast<uint32_t>(params.get("padding_value"));
  for (const RegDetail& colour : HRC2_PADDING_VALUE) {
    set_field(&regs[2], colour, padding_value);
  }
  set_field(&regs[3], HRC3_PAD_LEFT, hrc_pad(conv.pad_left));
  set_field(&regs[3], HRC3_PAD_RIGHT, hrc_pad(conv.pad_right));
  set_field(&regs[3], HRC3_PAD_TOP, hrc_pad(conv.pad_top));
  set_field(&regs[3], HRC3_PAD_BOTTOM, hrc_pad(conv.pad_bottom));
  set_field(&regs[4], HRC4_RESERVED_0, 0);
  set_field(&regs[4], HRC4_FILTERS, static_cast<uint32_t>(params.get("filters") - 1));
  return regs;
}

// The threshold count sets n; steps beyond n are ignored.
std::vector<uint32_t> format_hrc_act_step(const Dense& threshold, const Dense& steps) {
  const int32_t* thresholds = threshold.data<int32_t>();
  const int32_t* step_values = steps.data<int32_t>();
  const uint64_t n = threshold.size();
  if (steps.size() < n) {
    throw std::invalid_argument("The layer holds fewer activation steps than thresholds.");
  }
  std::vector<uint32_t> words(2 * n, 0);
  for (uint64_t i = 0; i < n; ++i) {
    // Panics for values outside 24-bit signed, then keeps the low 24 bits, e.g. -1 becomes
    // 0xFFFFFF.
    check_signed_range(thresholds[i], kThresholdBits);
    words[2 * i] = static_cast<uint32_t>(thresholds[i]) & ((1u << kThresholdBits) - 1u);
    // The step's int32 bits are stored unchanged, with no range check here.
    words[2 * i + 1] = static_cast<uint32_t>(step_values[i]);
  }
  return words;
}

void record_program_hrc_sram(program::Record* record, const RegDetail& select, const std::vector<uint32_t>& image) {
  // An empty image adds neither its select word nor its data.
  if (image.empty()) {
    return;
  }
  uint32_t select_word = 0;
  // The select word has only the chosen bit set, e.g. 0x2 for green and 0x80000000 for the
  // threshold/step SRAM.
  set_field(&select_word, select, 1);
  add_hrc_block(record, target::HrcRegisters, kSramSelectAddress, {select_word});
  add_hrc_block(record, target::HrcSram, kSramAddress, image);
}

std::unique_ptr<program::Record> record_program_hrc_layer(const Device& device, const Layer& layer) {
  // A reference dynamic_cast throws std::bad_cast for a layer of another class.
  const auto& input_conv = dynamic_cast<const InputConvolutional&>(layer);
  const ConvolutionalCalculatedParams& conv = input_conv.conv_calculated_params();
  std::unique_ptr<program::Record> record = program::new_record(device.version());
  const std::vector<uint32_t> regs = format_hrc_registers(*layer.params(), conv);
  // The configuration words come first, ahead of any SRAM load.
  add_hrc_block(record.get(), target::HrcRegisters, kConfigAddress, regs);

  const std::vector<std::vector<uint32_t>> weights = format_hrc_weights(*layer.variables().get("weights"));
  const RegDetail colours[] = {HRC_SRAM_SELECT_R, HRC_SRAM_SELECT_G, HRC_SRAM_SELECT_B};
  // at(c) throws std::out_of_range if the formatter yields fewer than three colour images.
  for (size_t c = 0; c < 3; ++c) {
    record_program_hrc_sram(record.get(), colours[c], weights.at(c));
  }
  record_program_hrc_sram(record.get(), HRC_SRAM_SELECT_TH_STP, act_step_image(layer));

  // The closing sequence is word 0 with only the enable bit cleared, written back to the
  // configuration address, followed by 1 and then 0 at the start address.
  uint32_t start = regs[0];
  set_field(&start, HRC0_ENABLE, 0);
  add_hrc_block(record.get(), target::HrcRegisters, kConfigAddress, {start});
  add_hrc_block(record.get(), target::HrcRegisters, kStartAddress, {1});
  add_hrc_block(record.get(), target::HrcRegisters, kStartAddress, {0});
  return record;
}

// Formats the weight and step images again just to count their words.
uint32_t get_hrc_sram_size(const Layer& layer) {
  uint32_t total = 0;
  for (const std::vector<uint32_t>& image : format_hrc_weights(*layer.variables().get("weights"))) {
    total += static_cast<uint32_t>(image.size());
  }
  total += static_cast<uint32_t>(act_step_image(layer).size());
  // Example: 1000 words that need the XL header become (1000 + 15) & ~15 = 1008.
  return dma::config_block_size_needs_xl(total) ? (total + 15) & ~15u : total;
}

}  // namespace v1
}  // namespace lumeq
