// Packing of small signed integers into two's-complement codes.
#pragma once

#include <cstdint>

#include "program/register_field.h"

namespace lumeq {

// The low N bits of v's two's complement. Panics "%d cannot fit in a %d
// bits signed integer." when v lies outside -2^(N-1) .. 2^(N-1) - 1.
template <int N>
uint32_t int32_to_intN(int32_t v) {
  static_assert(N > 0 && N < 32, "codes of 1 to 31 bits");
  check_signed_range(v, N);
  return static_cast<uint32_t>(v) & ((1u << N) - 1u);
}

}  // namespace lumeq
