/*
 * Encodes how a program's data enters and leaves a first-generation mesh. record_scc packs the
 * input/output flags, and for dense data the channel and size words, each as a one-word block on
 * the HRC registers. record_epg returns six EPG writes at fixed offsets, and its control word
 * depends on whether the first layer expects FNP events. get_input_type and get_output_type choose
 * the encodings from the device's product id, the channel counts and the layer types; the output
 * choice takes the input type, so the input type must be decided first.
 */
#include "v1/io_recorder_impl.h"

#include <stdexcept>

#include "device/device.h"
#include "mapping/hw_basic_type.h"
#include "model/layer.h"
#include "program/program_record.h"
#include "program/register_field.h"
#include "schemas/program_generated.h"
#include "v1/np_registers.h"

namespace lumeq {
namespace v1 {
namespace {

// Register addresses on the HRC identifier for the I/O word, the input channels word and the
// output size word.
constexpr uint16_t kIoAddress = 4;
constexpr uint16_t kInputChannelsAddress = 64;
constexpr uint16_t kOutputSizeAddress = 68;

// The SCC input/output word.
constexpr RegDetail SCC_INPUT_NOT_ON_HRC{0, 1};
constexpr RegDetail SCC_OUTPUT_DENSE{3, 1};
constexpr RegDetail SCC_INPUT_DENSE{4, 1};
constexpr RegDetail SCC_OUTPUT_ON_HRC{8, 1};
// These fields sit in their own words at addresses 64 and 68, so their bit ranges overlap the I/O
// flags without conflict.
constexpr RegDetail SCC_INPUT_CHANNELS{0, 18};
constexpr RegDetail SCC_OUTPUT_CHANNELS{20, 11};
constexpr RegDetail SCC_OUTPUT_ROWS{0, 20};  // channels x height

// Largest channel counts of a dense input and a dense output.
constexpr uint32_t kMaxDenseInputChannels = 0x3FFFF;
// Both limits equal their fields' maxima: 0x3FFFF fills 18 bits and 0x7FF fills 11 bits.
constexpr uint32_t kMaxDenseOutputChannels = 0x7FF;
// Product ids above this one give dense outputs.
constexpr uint8_t kDenseOutputProducts = 0xA0;

constexpr uint32_t kEpgControl = 0x00020200;
// Bits ORed into the control word: bit 1 when the first layer expects FNP events, bit 12 for dense
// input.
constexpr uint32_t kEpgFnpInput = 1u << 1;
constexpr uint32_t kEpgDenseInput = 1u << 12;
constexpr uint32_t kEpgSinglePass = 0x00000010;
constexpr uint32_t kEpgMultiPass = 0x012C0010;
constexpr uint32_t kEpgLast = 0x027FFFFF;

// Each SCC word becomes its own single-word block.
void add_scc_word(program::Record* record, uint16_t address, uint32_t word) {
  record->add_np_track(hw::HRC_IDENT, target::HrcRegisters, address, {word}, true, true);
}

[[noreturn]] void unsupported_layer() { throw std::runtime_error("Unsupported layer type."); }

}  // namespace

// Only the first non-null inbound layer is examined. With none, the result depends on the FNP
// check and the input shape alone.
bool expect_fnp_input(const Layer& layer) {
  if (!layer.is_mappable_on(hw::BasicType::FNP)) {
    return false;
  }
  for (const auto& inbound : layer.inbound_layers()) {
    if (inbound) {
      if (inbound->is_mappable_on(hw::BasicType::CNP)) {
        return false;
      }
      break;
    }
  }
  const Shape input = layer.input_dimensions().front();
  return input[0] == 1 && input[1] == 1;
}

std::unique_ptr<program::Record> IoRecorderImpl::record_scc(bool input_on_hrc, bool input_dense, bool output_on_hrc,
                                                            bool output_dense, bool, Shape input,
                                                            Shape output) const {
  std::unique_ptr<program::Record> record = program::new_record(device_.version());
  uint32_t io = 0;
  // This flag is inverted: it is written as 1 when the input is not on the HRC.
  set_field(&io, SCC_INPUT_NOT_ON_HRC, input_on_hrc ? 0 : 1);
  set_field(&io, SCC_OUTPUT_DENSE, output_dense ? 1 : 0);
  set_field(&io, SCC_INPUT_DENSE, input_dense ? 1 : 0);
  set_field(&io, SCC_OUTPUT_ON_HRC, output_on_hrc ? 1 : 0);
  add_scc_word(record.get(), kIoAddress, io);
  // The channel count is the input shape's third dimension and is written only for dense input.
  if (input_dense) {
    uint32_t channels = 0;
    set_field(&channels, SCC_INPUT_CHANNELS, input[2]);
    add_scc_word(record.get(), kInputChannelsAddress, channels);
  }
  if (output_dense) {
    uint32_t size = 0;
    // A 1 x 1 output writes a zero size word. Example: an output of 4 x 8 x 16 gives 16 channels
    // and 16 x 8 = 128 rows.
    if (output[0] != 1 || output[1] != 1) {
      const uint32_t channels = output[2];
      set_field(&size, SCC_OUTPUT_CHANNELS, channels);
      set_field(&size, SCC_OUTPUT_ROWS, channels * output[1]);
    }
    add_scc_word(record.get(), kOutputSizeAddress, size);
  }
  return record;
}

std::unique_ptr<EpgList> IoRecorderImpl::record_epg(const Layer& layer, uint8_t first_entry, uint8_t last_entry,
                                                    uint8_t third, bool, bool multi_pass, bool input_dense) const {
  const uint32_t control =
      kEpgControl | (expect_fnp_input(layer) ? kEpgFnpInput : 0u) | (input_dense ? kEpgDenseInput : 0u);
  // Pairs of offset and value. At 16, first entry 2 and last entry 5 give 0x05020001; at 24, third
  // = 3 gives 0x03FE0001.
  return std::make_unique<EpgList>(EpgList{
      {0, control},
      {12, multi_pass ? kEpgMultiPass : kEpgSinglePass},
      {16, (uint32_t{last_entry} << 24) | (uint32_t{first_entry} << 16) | 1u},
      {20, uint32_t{third} << 8},
      {24, (uint32_t{third} << 24) | 0x00FE0001u},
      {28, kEpgLast},
  });
}

fb::IoType IoRecorderImpl::get_input_type(const Layer& first) const {
  // Any non-zero product id with input channels within the 18-bit limit gives dense input whatever
  // the layer type. Product 0, or too many channels, falls through to the type switch.
  if (device_.version().product_id != 0 && first.input_dimensions().front()[2] <= kMaxDenseInputChannels) {
    return fb::IoType_Dense;
  }
  switch (first.params()->layer_type()) {
    case LayerType::InputConvolutional:
      return fb::IoType_Dense;
    case LayerType::FullyConnected:
      return expect_fnp_input(first) ? fb::IoType_FnpEvents : fb::IoType_CnpEvents;
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional:
      return fb::IoType_CnpEvents;
    default:
      // unsupported_layer never returns, so no value is needed after it.
      unsupported_layer();
  }
}

fb::IoType IoRecorderImpl::get_output_type(const Layer& last, fb::IoType input_type) const {
  // Dense output requires a product id above 0xA0 (0xA1 qualifies, 0xA0 does not), dense input and
  // output channels within the 11-bit limit.
  const bool dense = device_.version().product_id > kDenseOutputProducts && input_type == fb::IoType_Dense &&
                     last.output_dimensions()[2] <= kMaxDenseOutputChannels;
  switch (last.params()->layer_type()) {
    case LayerType::FullyConnected:
      return dense ? fb::IoType_Dense : fb::IoType_FnpEvents;
    case LayerType::InputConvolutional:
      // A last InputConvolutional layer always emits HRC events, whatever the dense test says.
      return fb::IoType_HrcEvents;
    case LayerType::Convolutional:
    case LayerType::SeparableConvolutional:
      // Convolutions need activation as well to emit dense output.
      return dense && last.has_activation() ? fb::IoType_Dense : fb::IoType_CnpEvents;
    default:
      unsupported_layer();
  }
}

}  // namespace v1
}  // namespace lumeq
