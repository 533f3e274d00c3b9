// Operand checks shared by the convolution, recurrent and quantize kernels
// (their integer helpers are in int_math.h and shift.h). Internal: not part
// of the public headers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "model/dense.h"

namespace lumeq {
namespace ops {
namespace kernel_checks {

// Refuses an operand or argument with std::invalid_argument "<kernel>: <what>".
[[noreturn]] inline void refuse(const char* kernel, const std::string& what) {
  throw std::invalid_argument(std::string(kernel) + ": " + what);
}

inline void require(bool condition, const char* kernel, const char* what) {
  if (!condition) refuse(kernel, what);
}

inline void require_rank(const Dense& tensor, size_t rank, const char* kernel, const char* name) {
  if (tensor.dimensions().size() != rank) {
    refuse(kernel, std::string(name) + " must have " + std::to_string(rank) +
                       " dimensions, got shape " + tensor.dimensions().to_string());
  }
}

// Per-channel operands must hold at least `count` elements.
inline void require_elements(const Dense& tensor, uint64_t count, const char* kernel,
                             const char* name) {
  if (tensor.size() < count) {
    refuse(kernel, std::string(name) + " holds " + std::to_string(tensor.size()) +
                       " elements, " + std::to_string(count) + " needed");
  }
}

inline void require_width(int bits, const char* kernel, const char* name) {
  if (bits < 1 || bits > 32) {
    refuse(kernel, std::string(name) + " must be between 1 and 32, got " + std::to_string(bits));
  }
}

}  // namespace kernel_checks
}  // namespace ops
}  // namespace lumeq
