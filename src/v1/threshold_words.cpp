/*
 * Packs thresholds into 20-bit two's-complement fields and checks activation steps against 20
 * unsigned bits.
 */
#include "v1/threshold_words.h"

#include "program/register_field.h"

namespace lumeq {
namespace v1 {
namespace {

constexpr uint32_t kFieldBits = 20;
constexpr uint32_t kFieldMask = (1u << kFieldBits) - 1u;

}  // namespace

uint32_t threshold_word(int32_t threshold) {
  check_signed_range(threshold, kFieldBits);
  return static_cast<uint32_t>(threshold) & kFieldMask;
}

std::string step_error(int32_t t16) {
  // The cast turns a negative step into a value above the mask, so one comparison refuses both
  // negatives and values of 0x100000 and above. The message divides by 16 to show the step in
  // whole units.
  if (static_cast<uint32_t>(t16) <= kFieldMask) {
    return {};
  }
  return "act_step should be between 0 and 65535. Receives act_step " + std::to_string(t16 / 16) + ".";
}

}  // namespace v1
}  // namespace lumeq
