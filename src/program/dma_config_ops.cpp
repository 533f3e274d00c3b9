/*
 * Builds the two header words of a configuration block. Word 0 addresses the destination by
 * column, row and NP select or channel, plus a per-target code; word 1 holds the XL flag, the
 * payload size and the address. Field overflows panic with the shared overflow message, whose
 * NP-id text is computed in decimal.
 */
#include "program/dma_config_ops.h"

#include <stdexcept>

#include "model/helpers.h"
#include "program/register_field.h"

namespace lumeq {
namespace dma {

namespace {

constexpr uint32_t kNpSelectShift = 8;
constexpr uint32_t kNpSelectWidth = 4;
constexpr uint32_t kHrcBit = 1u << 7;
constexpr uint32_t kXlFlag = 1u << 31;
constexpr uint32_t kSizeShift = 16;
constexpr uint32_t kSizeWidth = 14;
constexpr uint32_t kSizeMax = (1u << kSizeWidth) - 1;
constexpr uint32_t kXlUnitWords = 16;

// 2^n in decimal, for the overflow message of an NP id too large for any
// integer type.
std::string power_of_two_text(unsigned n) {
  // Example n = 5: the digits go 1, 2, 4, 8, then 16 stored as "61", then 32 as "23", which is
  // reversed to "32".
  std::string digits = "1";  // least significant digit first
  for (unsigned i = 0; i < n; ++i) {
    int carry = 0;
    for (char& d : digits) {
      const int v = (d - '0') * 2 + carry;
      d = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    if (carry) {
      digits.push_back(static_cast<char>('0' + carry));
    }
  }
  return std::string(digits.rbegin(), digits.rend());
}

uint32_t np_select(uint8_t id) {
  // Only ids 0 to 3 fit the four select bits, one bit per id: id 2 gives 0b100, placed at bits 8
  // to 11.
  if (id >= kNpSelectWidth) {
    panic("%s", field_overflow_message(power_of_two_text(id), kNpSelectWidth).c_str());
  }
  return 1u << id;
}

}  // namespace

uint32_t target_hardware_code(Target target) {
  // Indexed by the target's value.
  static constexpr uint32_t kCodes[16] = {0, 1, 2, 2, 4, 4, 6, 8, 8, 0, 3, 8, 5, 0, 1, 2};
  const auto index = static_cast<uint32_t>(target);
  // Values past the table give code 0.
  return index < 16 ? kCodes[index] : 0;
}

bool is_tnp_r_target(Target target) {
  return target == Target::TnpRRegisters || target == Target::Fsram || target == Target::Tsram;
}

void format_config_header(uint32_t* out, const hw::Ident& ident, Target target, uint32_t size, uint16_t address,
                          bool xl) {
  uint32_t word0 = 0;
  const bool tnp_r = is_tnp_r_target(target);
  // A zero column, row and id select by channel instead: channel 0 sets bit 7, any other channel
  // sets bit 8. For TNP-R targets no select bit is set in either case.
  if (ident.col != 0 || ident.row != 0 || ident.id != 0) {
    word0 = (uint32_t{ident.col} << 24) | (uint32_t{ident.row} << 16);
    if (!tnp_r) {
      word0 |= np_select(ident.id) << kNpSelectShift;
    }
  } else if (!tnp_r) {
    word0 |= ident.channel == 0 ? kHrcBit : (1u << kNpSelectShift);
  }
  word0 |= target_hardware_code(target);

  uint32_t word1 = xl ? kXlFlag : 0;
  // Example: an XL payload of 32768 words stores 2048; a plain one may store at most 16383 in the
  // 14-bit field.
  const uint32_t stored_size = xl ? size / kXlUnitWords : size;
  if (stored_size > kSizeMax) {
    panic_field_overflow(stored_size, kSizeWidth);
  }
  word1 |= (stored_size << kSizeShift) | address;
  out[0] = word0;
  out[1] = word1;
}

bool config_block_size_needs_xl(uint32_t words) {
  return words > kMaxPlainBlockWords;
}

uint32_t parse_config_read_size(const std::vector<uint32_t>& answer) {
  if (answer.empty()) {
    throw std::invalid_argument("Empty configuration read answer.");
  }
  return answer[0] & 0xFFFFu;
}

}  // namespace dma

uint64_t format_config_header_fb(const hw::Ident& ident, dma::Target target, uint32_t size, uint16_t address) {
  uint32_t words[2];
  dma::format_config_header(words, ident, target, size, address, false);
  return uint64_t{words[0]} | (uint64_t{words[1]} << 32);
}

}  // namespace lumeq
