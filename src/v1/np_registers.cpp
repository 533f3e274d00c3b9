/*
 * Builds the default 50-word NP register image and reads or writes one bit field of one word in
 * it. Every accessor picks the word with at(), so a word index past the image throws
 * std::out_of_range before anything is written. Signed values are range-checked first and then cut
 * to the field's width.
 */
#include "v1/np_registers.h"

namespace lumeq {
namespace v1 {
namespace {

struct DefaultWord {
  uint32_t word;
  uint32_t value;
};

constexpr DefaultWord kDefaults[] = {{6, 0x04040000}, {12, 0x52000000}, {13, 0x00000010}, {37, 0xFF000000}};

// A shift by 32 is undefined in C++, so a 32-bit field takes the full mask directly; width 3 gives
// 0x7.
uint32_t field_mask(uint32_t width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }

}  // namespace

std::vector<uint32_t> default_np_regs() {
  std::vector<uint32_t> regs(kNpRegisterWords, 0);
  for (const DefaultWord& d : kDefaults) {
    regs[d.word] = d.value;
  }
  return regs;
}

void set_np_field(std::vector<uint32_t>* regs, uint32_t word, const RegDetail& field, uint32_t value) {
  set_field(&regs->at(word), field, value);
}

void set_np_flag(std::vector<uint32_t>* regs, uint32_t word, uint32_t bit, bool on) {
  set_field(&regs->at(word), RegDetail{bit, 1}, on ? 1u : 0u);
}

void set_np_signed_field(std::vector<uint32_t>* regs, uint32_t word, const RegDetail& field, int32_t value) {
  check_signed_range(value, field.width);
  // Masking keeps only the field's bits of the two's-complement value: -3 in a 4-bit field is
  // 0xFFFFFFFD & 0xF = 0xD.
  set_field(&regs->at(word), field, static_cast<uint32_t>(value) & field_mask(field.width));
}

uint32_t get_np_field(const std::vector<uint32_t>& regs, uint32_t word, const RegDetail& field) {
  return (regs.at(word) >> field.position) & field_mask(field.width);
}

}  // namespace v1
}  // namespace lumeq
