// Operand checks shared by the convolution, recurrent and quantize kernels
// (their integer helpers are in int_math.h and shift.h). Internal: not part
// of the public headers.
//
// Every message has the one form of the kernels' operand checks,
// "lumeq::ops::<kernel>: <what>.", as detail::invalid writes it: the width,
// rank and per-channel checks are those of int_math.h.
#pragma once

#include <string>

#include "engine/ops/int_math.h"

namespace lumeq {
namespace ops {
namespace kernel_checks {

// Refuses an operand or argument with std::invalid_argument
// "lumeq::ops::<kernel>: <what>." (`what` without its final period).
[[noreturn]] inline void refuse(const char* kernel, const std::string& what) {
  detail::invalid(kernel, what + ".");
}

inline void require(bool condition, const char* kernel, const char* what) {
  if (!condition) refuse(kernel, what);
}

}  // namespace kernel_checks
}  // namespace ops
}  // namespace lumeq
