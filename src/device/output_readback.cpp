/*
 * Reads one output sample through the driver. The header's word count sizes event reads, and the
 * data after the 32-byte header becomes a dense tensor, event tensors, or decoded int32 potentials
 * when the activation is off. On the small edition the channel-aligned shape is read and dense
 * results are cut back to the program's channels.
 */
#include "device/output_readback.h"

#include "device/channel_alignment.h"
#include "device/dma_events.h"
#include "device/top_level_regs.h"
#include "drivers/hardware_driver.h"
#include "model/dense.h"
#include "model/helpers.h"

namespace lumeq {

namespace {

constexpr uint32_t kHeaderBytes = 32;
constexpr uint32_t kWordCountMask = 0x0FFFFFFF;

TensorType dense_output_type(uint8_t bits) {
  if (bits < 8) return TensorType::uint8;
  if (bits == 8) return TensorType::int8;
  return TensorType::int32;
}

int32_t sign_extend(uint32_t value, unsigned bits) {
  const uint32_t sign = 1u << (bits - 1);
  // Example with 26 bits: 0x3FFFFFF xor 0x2000000 is 0x1FFFFFF, and subtracting 0x2000000 wraps to
  // -1.
  return static_cast<int32_t>((value ^ sign) - sign);
}

struct Potential {
  uint64_t index;
  int32_t value;
};

// Element index and value carried by one event word pair.
Potential decode_potential(fb::IoType kind, uint32_t w0, uint32_t w1, const Shape& shape,
                           const std::vector<uint32_t>& strides, uint64_t elements) {
  if (kind == fb::IoType_FnpEvents) {
    // FNP events carry only a filter index, in the low 18 bits of the first word, and a 26-bit
    // signed potential in the second word.
    const uint32_t f = w0 & 0x3FFFF;
    if (f >= elements) {
      panic("FNP: filter coordinate %d exceeds maximum value %d.", static_cast<int>(f),
            static_cast<int>(elements - 1));
    }
    return {f, sign_extend(w1 & 0x3FFFFFF, 26)};
  }
  // x is in bits 0-11 and y in bits 16-27 of the first word; the filter is in bits 0-10 of the
  // second.
  const uint32_t x = w0 & 0xFFF, y = w0 >> 16 & 0xFFF, f = w1 & 0x7FF;
  const bool hrc = kind == fb::IoType_HrcEvents;
  if (x >= shape[0] || y >= shape[1] || f >= shape[2]) {
    panic("%s: coordinates (%d, %d, %d) are out-of-range: Shape is (%d, %d, %d)", hrc ? "HRC" : "CNP",
          static_cast<int>(x), static_cast<int>(y), static_cast<int>(f), static_cast<int>(shape[0]),
          static_cast<int>(shape[1]), static_cast<int>(shape[2]));
  }
  const uint64_t index = uint64_t{x} * strides[0] + uint64_t{y} * strides[1] + uint64_t{f} * strides[2];
  // HRC potentials have 24 bits: the first word's top nibble, moved with its sign into bits 20-23,
  // joined to the second word's upper 20 bits. Example: nibble 0xF and 0xFFFFF000 give -1. CNP
  // keeps just those 20 bits, signed.
  const int32_t value = hrc ? (static_cast<int32_t>(w0 & 0xF0000000u) >> 8) | static_cast<int32_t>(w1 >> 12)
                            : static_cast<int32_t>(w1) >> 12;
  return {index, value};
}

std::unique_ptr<Dense> format_output_potentials(const std::vector<uint32_t>& words, const Shape& shape,
                                                const ProgramInfo& info) {
  std::unique_ptr<Dense> out = Dense::create(TensorType::int32, shape, Dense::Layout::RowMajor);
  const std::vector<uint32_t>& strides = out->strides();
  int32_t* values = out->data<int32_t>();
  // A trailing unpaired word is ignored. Only elements named by an event are written, and a later
  // event for the same element overwrites an earlier one.
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    const Potential p = decode_potential(info.outputs_type(), words[i], words[i + 1], shape, strides, out->size());
    values[p.index] = p.value;
  }
  return out;
}

std::unique_ptr<Tensor> event_tensor(fb::IoType kind, const Shape& shape, std::vector<uint32_t> words) {
  switch (kind) {
    case fb::IoType_FnpEvents: return std::make_unique<DmaFnpEvents>(shape, std::move(words));
    case fb::IoType_CnpEvents: return std::make_unique<DmaCnpEvents>(shape, std::move(words));
    // Any kind other than FNP or CNP that reaches here becomes HRC events.
    default: return std::make_unique<DmaHrcEvents>(shape, std::move(words));
  }
}

}  // namespace

uint32_t dense_output_element_bytes(uint8_t bits) {
  return bits <= 8 ? 1 : 4;
}

std::unique_ptr<Tensor> dma_events_read_outputs(HardwareDriver* driver, uint32_t address, const ProgramInfo& info) {
  const fb::IoType kind = info.outputs_type();
  if (kind > fb::IoType_HrcEvents) panic("Unsupported output type");
  const bool wisp = info.device_version().product_id == kWispProductId;
  const Shape dims = info.output_dims();
  const Shape shape = wisp ? conversion::get_aligned_shape(dims, dense_output_element_bytes(info.output_bits())) : dims;

  uint32_t header = 0;
  driver->read(address, &header, sizeof(header));
  const uint32_t word_count = header & kWordCountMask;

  if (kind == fb::IoType_Dense) {
    std::unique_ptr<Tensor> out =
        Dense::create(dense_output_type(info.output_bits()), shape, Dense::Layout::RowMajor);
    // The dense read takes the whole tensor buffer regardless of the word count.
    driver->read(address + kHeaderBytes, out->buffer()->data(), out->buffer()->size());
    return wisp ? conversion::unaligned_channels_from_32b(std::move(out), dims[2]) : std::move(out);
  }
  // A slot holds at most two words per element of the output.
  const uint64_t capacity = 2 * shape.num_elements();
  if (word_count > capacity) {
    panic("Output buffer header counts %u words, more than the %lu of its slot", word_count,
          static_cast<unsigned long>(capacity));
  }
  std::vector<uint32_t> words(word_count, 0);
  driver->read(address + kHeaderBytes, words.data(), words.size() * sizeof(uint32_t));
  if (info.activation_enabled()) return event_tensor(kind, shape, std::move(words));
  return format_output_potentials(words, shape, info);
}

}  // namespace lumeq
