/*
 * Implements the out-of-line operand checks declared in int_math.h. Each check compares one
 * property of an argument or tensor and, on a mismatch, throws std::invalid_argument through
 * invalid with a message naming the kernel, the operand and the value found. No check reads
 * element data.
 */
#include "engine/ops/int_math.h"

#include <stdexcept>

namespace lumeq {
namespace ops {
namespace detail {

// Prefixes the qualified kernel name; `what` is appended as given, so callers supply its final
// period.
void invalid(const char* kernel, const std::string& what) {
  throw std::invalid_argument(std::string("lumeq::ops::") + kernel + ": " + what);
}

void check_width(const char* kernel, const char* name, int bits, int lo, int hi) {
  if (bits < lo || bits > hi) {
    invalid(kernel, std::string(name) + " must be in range [" + std::to_string(lo) + ", " +
                        std::to_string(hi) + "], got " + std::to_string(bits) + ".");
  }
}

void check_per_channel(const char* kernel, const char* name, const Dense& operand,
                       uint64_t channels) {
  // Only too few values are refused; a longer operand passes this check.
  if (operand.size() < channels) {
    invalid(kernel, std::string(name) + " holds " + std::to_string(operand.size()) +
                        " values, expected one per channel (" + std::to_string(channels) + ").");
  }
}

void check_rank(const char* kernel, const char* name, const Dense& tensor, size_t rank) {
  const Shape shape = tensor.dimensions();
  if (shape.size() != rank) {
    invalid(kernel, std::string(name) + " must have " + std::to_string(rank) +
                        " dimensions, got shape " + shape.to_string() + ".");
  }
}

void check_shape(const char* kernel, const char* name, const Dense& tensor, const Shape& expected) {
  const Shape shape = tensor.dimensions();
  if (shape != expected) {
    invalid(kernel, std::string(name) + " has shape " + shape.to_string() + ", expected " +
                        expected.to_string() + ".");
  }
}

void check_row_major(const char* kernel, const char* name, const Dense& tensor) {
  // A tensor of rank 0 or 1 passes whatever its layout, since its elements have one order either
  // way.
  if (tensor.dimensions().size() > 1 && tensor.layout() != Dense::Layout::RowMajor) {
    invalid(kernel, std::string(name) + " must be RowMajor.");
  }
}

}  // namespace detail
}  // namespace ops
}  // namespace lumeq
