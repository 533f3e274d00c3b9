/*
 * Records the second generation's program input and output. record_scc writes three HRC register
 * words in turn: the input control word, the input channel count and the output size word.
 * record_epg builds six EPG writes that are fixed apart from the layer's FNP flag, the HRC output
 * flag, the column range and the entry value.
 */
#include "v2/io_recorder_impl.h"

#include "device/device.h"
#include "model/layer.h"
#include "program/program_record.h"
#include "program/register_field.h"
#include "schemas/program_generated.h"

namespace lumeq {
namespace v2 {

namespace {

constexpr uint16_t kInputControlAddress = 4;
constexpr uint16_t kInputChannelsAddress = 0x40;
constexpr uint16_t kOutputSizeAddress = 0x44;
constexpr RegDetail kInputChannels{0, 18};
constexpr RegDetail kOutputWords{0, 20};
constexpr RegDetail kOutputChannels{20, 11};
constexpr uint32_t kLargestOutputChannels = 2047;

// An index past the shape's end reads as 1, so a two-dimensional shape counts as having 1 channel.
uint64_t dim(const Shape& shape, size_t i) { return i < shape.size() ? shape[i] : 1; }

void add_hrc_word(program::Record* record, uint16_t address, uint32_t word) {
  record->add_np_track(hw::HRC_IDENT, dma::Target::HrcRegisters, address, {word}, true, true);
}

// Dimensions 0 and 1 both 1 give the word 0. Otherwise bits 0..19 hold dimension 1 x dimension 2,
// e.g. 8 x 100 = 800, and bits 20..30 hold dimension 2 (100). Above 2047 that channel field is
// left 0 without a panic.
uint32_t output_size_word(const Shape& output) {
  if (dim(output, 0) == 1 && dim(output, 1) == 1) {
    return 0;
  }
  // Taken wide: a product beyond 32 bits is refused, not wrapped.
  const uint64_t words = dim(output, 1) * dim(output, 2);
  if (words > 0xFFFFF) {
    panic_field_overflow(words, kOutputWords.width);
  }
  uint32_t word = 0;
  set_field(&word, kOutputWords, static_cast<uint32_t>(words));
  if (dim(output, 2) <= kLargestOutputChannels) {
    set_field(&word, kOutputChannels, static_cast<uint32_t>(dim(output, 2)));
  }
  return word;
}

}  // namespace

std::unique_ptr<program::Record> IoRecorderImpl::record_scc(bool input_on_hrc, bool, bool, bool, bool output_8bit,
                                                            Shape input_shape, Shape output_shape) const {
  auto record = program::new_record(device_.version());
  uint32_t control = 0x18;
  // Bit 0 marks input that does not come through the HRC and bit 20 marks 8-bit output; bits 3 and
  // 4 (0x18) are always set.
  if (!input_on_hrc) control |= 1u;
  if (output_8bit) control |= 1u << 20;
  add_hrc_word(record.get(), kInputControlAddress, control);

  const uint64_t channels = dim(input_shape, 2);
  if (channels > 0x3FFFF) {
    panic_field_overflow(channels, kInputChannels.width);
  }
  add_hrc_word(record.get(), kInputChannelsAddress, static_cast<uint32_t>(channels));
  add_hrc_word(record.get(), kOutputSizeAddress, output_size_word(output_shape));
  return record;
}

std::unique_ptr<EpgList> IoRecorderImpl::record_epg(const Layer& layer, uint8_t min_column, uint8_t max_column,
                                                    uint8_t entry_value, bool output_on_hrc, bool, bool) const {
  // Bit 1 is set for a layer the FNP can take, and bit 16 when the output goes to the HRC. The
  // columns sit at bits 16 and 24 of word 0x10, and the entry value at bit 8 of 0x14 and bit 24 of
  // 0x18.
  uint32_t control = 0x00021200;
  if (layer.is_mappable_on(hw::BasicType::FNP)) control |= 1u << 1;
  if (output_on_hrc) control |= 1u << 16;
  const uint32_t entry = entry_value;
  return std::make_unique<EpgList>(EpgList{
      {0x00, control},
      {0x0C, 0x00000010},
      {0x10, 1u | uint32_t{min_column} << 16 | uint32_t{max_column} << 24},
      {0x14, entry << 8},
      {0x18, 0x00FE0001u | entry << 24},
      {0x1C, 0x027FFFFF},
  });
}

fb::IoType IoRecorderImpl::get_input_type(const Layer&) const { return fb::IoType_Dense; }

fb::IoType IoRecorderImpl::get_output_type(const Layer&, fb::IoType) const { return fb::IoType_Dense; }

}  // namespace v2
}  // namespace lumeq
