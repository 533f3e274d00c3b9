/*
 * Writes bit fields into 32-bit register words and checks that signed and unsigned integers fit a
 * bit width, panicking with a descriptive message when they don't.
 */
#include "program/register_field.h"

#include "model/helpers.h"

namespace lumeq {

namespace {

uint32_t field_mask(uint32_t width) {
  // Width 32 is handled separately because shifting 1u by 32 is undefined. Width 5 gives 0x1F.
  return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
}

}  // namespace

std::string field_overflow_message(const std::string& value, uint32_t width) {
  return "Attempted to write value " + value + " into a " + std::to_string(width) +
         "-bit field, which will cause an overflow.";
}

void panic_field_overflow(uint64_t value, uint32_t width) {
  panic("%s", field_overflow_message(std::to_string(value), width).c_str());
}

void set_field(uint32_t* word, const RegDetail& detail, uint32_t value) {
  const uint32_t mask = field_mask(detail.width);
  // Width 4 accepts 0 to 15, so a value of 16 panics.
  if (value > mask) {
    panic_field_overflow(value, detail.width);
  }
  if (detail.position > 31) {
    panic("Register field at bit %u lies outside a 32-bit word.", detail.position);
  }
  *word = (*word & ~(mask << detail.position)) | (value << detail.position);
}

void check_signed_range(int32_t value, uint32_t bits) {
  // For 8 bits the range is -128 to 127; the arithmetic is done in 64 bits so that 32 bits still
  // works.
  const int64_t low = -(int64_t{1} << (bits - 1));
  const int64_t high = (int64_t{1} << (bits - 1)) - 1;
  if (value < low || value > high) {
    panic("%d cannot fit in a %d bits signed integer.", value, static_cast<int>(bits));
  }
}

void check_unsigned_range(int32_t value, uint32_t bits) {
  // For 8 bits the range is 0 to 255.
  const int64_t high = (int64_t{1} << bits) - 1;
  if (value < 0 || value > high) {
    panic("%d cannot fit in a %d bits unsigned integer.", value, static_cast<int>(bits));
  }
}

}  // namespace lumeq
