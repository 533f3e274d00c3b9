/*
 * Implements the checked field writers. Every write goes through set_wide_field, which rejects a
 * value wider than its field before set_field stores it, so write_fields and compose_word never
 * cut a value down silently.
 */
#include "v2/np_register_fields.h"

#include <algorithm>
#include <stdexcept>

namespace lumeq {
namespace v2 {

void check_register_image(const NpRegisters& regs) {
  if (regs.size() != kNpRegisterWords) {
    throw std::invalid_argument("An NP register image holds 64 words.");
  }
}

namespace {

void set_wide_field(uint32_t* word, const RegDetail& field, uint64_t value) {
  // The shift keeps only the bits that do not fit. For example, 8 into a 3-bit field gives 8 >> 3
  // = 1, so it panics.
  if ((value >> field.width) != 0) {
    panic_field_overflow(value, field.width);
  }
  set_field(word, field, static_cast<uint32_t>(value));
}

}  // namespace

void write_fields(NpRegisters* regs, std::initializer_list<FieldWrite> writes) {
  check_register_image(*regs);
  for (const FieldWrite& w : writes) {
    set_wide_field(&regs->at(w.word), w.field, w.value);
  }
}

uint32_t compose_word(std::initializer_list<FieldValue> fields) {
  uint32_t word = 0;
  for (const FieldValue& f : fields) {
    set_wide_field(&word, f.field, f.value);
  }
  return word;
}

uint32_t signed_bits(int32_t value, uint32_t bits) {
  check_signed_range(value, bits);
  // The mask keeps the low `bits` bits, so -1 in 3 bits gives 0b111 = 7. Widths of 32 or more keep
  // the whole word without shifting by 32.
  return static_cast<uint32_t>(value) & (bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u);
}

uint32_t one_hot_id(uint8_t id) {
  constexpr uint32_t kWidth = 4;
  // Id 3 gives 8, which fits the 4-bit field. Id 4 would give 16 and panics.
  if (id >= kWidth) {
    // Ids past 63 are reported as 2^63: no NP id comes near.
    panic_field_overflow(uint64_t{1} << std::min<uint32_t>(id, 63), kWidth);
  }
  return 1u << id;
}

}  // namespace v2
}  // namespace lumeq
