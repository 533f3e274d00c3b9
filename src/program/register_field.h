// Register bit fields and the range checks shared by every register and
// memory image of every IP version.
#pragma once

#include <cstdint>
#include <string>

namespace lumeq {

// One field of a 32-bit register word.
struct RegDetail {
  uint32_t position;  // index of the field's lowest bit (0 to 31)
  uint32_t width;     // number of bits (1 to 32)
};

// Writes `value` into the field of `*word`, keeping the other bits. Panics
// with the overflow message when the value does not fit the field.
void set_field(uint32_t* word, const RegDetail& detail, uint32_t value);

// "Attempted to write value <value> into a <width>-bit field, which will
// cause an overflow." The value is given as decimal text so that values
// wider than 64 bits can be reported too.
std::string field_overflow_message(const std::string& value, uint32_t width);
[[noreturn]] void panic_field_overflow(uint64_t value, uint32_t width);

// Panics with "%d cannot fit in a %d bits signed integer." unless `value`
// lies in the two's-complement range of `bits` bits.
void check_signed_range(int32_t value, uint32_t bits);
// Panics with "%d cannot fit in a %d bits unsigned integer." unless `value`
// lies in 0 .. 2^bits - 1.
void check_unsigned_range(int32_t value, uint32_t bits);

}  // namespace lumeq
