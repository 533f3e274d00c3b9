/*
 * Fills the word vectors of DMA descriptors: configuration transfers, and input jobs whose layout
 * depends on the engine, dense for an Hrc engine and event-based otherwise. Every bounded field
 * passes through fitted, which panics on overflow instead of truncating. alloc_dma_descriptors
 * reserves memory for the descriptors, one allocation at a time.
 */
#include "program/dma_desc_ops.h"

#include "model/helpers.h"
#include "program/register_field.h"

namespace lumeq {
namespace dma {

namespace {

constexpr uint32_t kJobTag = 0x2001;
constexpr uint32_t kConfigWriteBit = 1u << 28;
constexpr uint32_t kConfigValid = 1u;
constexpr uint32_t kMaxDescriptors = 254;

// The value, once it is known to fit in `width` bits.
uint32_t fitted(uint64_t value, uint32_t width) {
  // Example: fitted(70000, 16) panics since 70000 >> 16 is 1; 65535 passes.
  if (value >> width != 0) {
    panic_field_overflow(value, width);
  }
  return static_cast<uint32_t>(value);
}

std::vector<uint32_t> event_desc(uint32_t job_id, uint32_t input_address, uint32_t input_words,
                                 uint32_t output_address, uint32_t label) {
  std::vector<uint32_t> desc(8, 0);
  desc[0] = fitted(job_id, 16) << 16 | kJobTag;
  desc[1] = input_address;
  desc[2] = fitted(input_words, 24);
  desc[3] = output_address;
  desc[4] = fitted(label, 10) << 16;
  return desc;
}

std::vector<uint32_t> dense_desc(uint32_t job_id, uint32_t input_address, uint32_t output_address, uint32_t label,
                                 const Shape& shape, uint32_t window_width, uint32_t window_height) {
  const uint64_t d0 = shape[0], d1 = shape[1], d2 = shape[2];
  // A window needs both sizes non-zero; otherwise the whole shape is read line by line.
  const bool windowed = window_width != 0 && window_height != 0;
  const uint64_t lines = windowed ? window_height : d0;
  // Example: shape (10, 20, 3) with a window 4 wide and 5 high gives 5 lines of 12 words and a
  // stride of 60. Without a window it gives 10 lines of 60 words and stride 0.
  const auto line_words = static_cast<uint32_t>(windowed ? window_width * d2 : d1 * d2);
  const uint64_t line_stride = windowed ? d1 * d2 : 0;

  std::vector<uint32_t> desc(16, 0);
  desc[0] = fitted(job_id, 16) << 16 | kJobTag;
  desc[1] = input_address;
  // The line word count is split: its low half goes here, its high half in the top of word 3.
  desc[2] = fitted(lines, 16) << 16 | (line_words & 0xFFFFu);
  desc[3] = (line_words & 0xFFFF0000u) | fitted(line_stride, 16);
  const uint32_t window_line = fitted(window_width * d2, 16);
  desc[4] = fitted(window_height, 16) << 16 | window_line;
  desc[7] = output_address;
  desc[8] = fitted(label, 10) << 16;
  return desc;
}

}  // namespace

std::vector<uint32_t> format_config_desc(bool write, uint32_t address, uint32_t reply_address, uint32_t words) {
  std::vector<uint32_t> desc(8, 0);
  desc[0] = (write ? kConfigWriteBit : 0) | kConfigValid;
  desc[1] = address;
  desc[2] = fitted(words, 16);
  desc[3] = reply_address;
  return desc;
}

std::vector<uint32_t> format_input_desc(const Input& engine, uint32_t job_id, uint32_t input_address,
                                        uint32_t input_words, uint32_t output_address, uint32_t label,
                                        const Shape& input_shape, uint32_t window_width, uint32_t window_height) {
  // An Hrc engine ignores input_words; other engines ignore the shape and the window.
  if (dynamic_cast<const Hrc*>(&engine) != nullptr) {
    return dense_desc(job_id, input_address, output_address, label, input_shape, window_width, window_height);
  }
  return event_desc(job_id, input_address, input_words, output_address, label);
}

uint32_t max_dma_events() {
  return 0x7FFFFF;
}

uint32_t alloc_dma_descriptors(Engine* engine, MemoryMgr* memory, uint32_t count) {
  if (count > kMaxDescriptors) {
    panic("Can't allocate memory for more than %d descriptors", static_cast<int>(kMaxDescriptors));
  }
  if (engine->descriptors_address != 0) {
    panic("Memory for dma descriptors must be freed before allocating.");
  }
  // Computed in 64 bits, then refused by fitted if it exceeds 32 bits.
  const uint64_t bytes = uint64_t{count} * engine->descriptor_bytes;
  engine->descriptors_address = memory->alloc(fitted(bytes, 32), engine->alignment);
  return engine->descriptors_address;
}

}  // namespace dma
}  // namespace lumeq
