// The 20-bit threshold and activation-step words that CNP threshold blocks
// and FNP neuron rows share.
#pragma once

#include <cstdint>
#include <string>

namespace lumeq {
namespace v1 {

// The word of a neuron without activation: the smallest 20-bit threshold.
constexpr uint32_t kNoActivationThreshold = 0x80000;

// `threshold` as a 20-bit two's-complement field. Panics "%d cannot fit in
// a %d bits signed integer." outside -524288 .. 524287.
uint32_t threshold_word(int32_t threshold);

// The detail of a step in sixteenths that does not fit 20 bits unsigned
// (negative or 0x100000 and above), or an empty string when it fits.
std::string step_error(int32_t t16);

// `t16` as a 20-bit step field; throws Error(step_error(t16)) when it does
// not fit.
template <class Error>
uint32_t step_word(int32_t t16) {
  const std::string error = step_error(t16);
  if (!error.empty()) {
    throw Error(error);
  }
  return static_cast<uint32_t>(t16);
}

}  // namespace v1
}  // namespace lumeq
