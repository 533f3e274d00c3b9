// Integer helpers shared by the CPU kernels: saturation to a signed width,
// 32-bit wrapping arithmetic written without signed overflow, and the
// operand checks every kernel runs before touching memory.
#pragma once

#include <cstdint>
#include <string>

#include "engine/ops/target_clones.h"
#include "model/dense.h"

// Marks a function holding a hot loop nest: it is compiled for AVX2 as well
// as for the baseline, and the loader picks the variant the CPU runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LUMEQ_VECTOR_CLONES LUMEQ_TARGET_CLONES("avx2", "default")
#else
#define LUMEQ_VECTOR_CLONES
#endif

// As LUMEQ_VECTOR_CLONES, with a 512-bit variant too: for loops that keep
// many values per element in registers, or long reductions, where wider
// lanes halve the passes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LUMEQ_WIDE_VECTOR_CLONES LUMEQ_TARGET_CLONES("arch=x86-64-v4", "avx2", "default")
#else
#define LUMEQ_WIDE_VECTOR_CLONES
#endif

namespace lumeq {
namespace ops {
namespace detail {

// Smallest and largest value of a signed `bits`-bit integer (bits 1 to 32).
inline int64_t signed_min(int bits) { return -(int64_t{1} << (bits - 1)); }
inline int64_t signed_max(int bits) { return (int64_t{1} << (bits - 1)) - 1; }

// Raise to the lower bound first, then lower to the upper bound.
inline int64_t clamp(int64_t value, int64_t lo, int64_t hi) {
  value = value < lo ? lo : value;
  return value > hi ? hi : value;
}

inline int64_t saturate(int64_t value, int bits) {
  return clamp(value, signed_min(bits), signed_max(bits));
}

// Two's complement 32-bit arithmetic, wrapping like the accelerator's adders.
inline int32_t wrap32(uint32_t value) { return static_cast<int32_t>(value); }
inline int32_t wrapping_add32(int32_t a, int32_t b) {
  return wrap32(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrapping_sub32(int32_t a, int32_t b) {
  return wrap32(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// a + b saturated to the int32 range, on 32-bit lanes.
inline int32_t saturating_add32(int32_t a, int32_t b) {
  const int32_t sum = wrapping_add32(a, b);
  const bool overflow = ((a ^ sum) & (b ^ sum)) < 0;
  return overflow ? (a < 0 ? INT32_MIN : INT32_MAX) : sum;
}

// Last dimension of a tensor: the channel count of its elements.
inline uint32_t channels_of(const Dense& tensor) { return tensor.dimensions().back(); }

// std::invalid_argument "lumeq::ops::<kernel>: <what>".
[[noreturn]] void invalid(const char* kernel, const std::string& what);

// Refuses a width outside [lo, hi] (signed widths: 1 to 32).
void check_width(const char* kernel, const char* name, int bits, int lo = 1, int hi = 32);

// Refuses a per-channel operand holding fewer than `channels` values.
void check_per_channel(const char* kernel, const char* name, const Dense& operand,
                       uint64_t channels);

// Refuses a tensor whose rank is not `rank`.
void check_rank(const char* kernel, const char* name, const Dense& tensor, size_t rank);

// Refuses a tensor whose shape is not `expected`.
void check_shape(const char* kernel, const char* name, const Dense& tensor, const Shape& expected);

// Refuses a multi-dimensional operand that is not RowMajor.
void check_row_major(const char* kernel, const char* name, const Dense& tensor);

// Element pointers without a second type check (callers check first, in the
// order their messages must come).
template <typename T>
const T* elements(const Dense& tensor) {
  return reinterpret_cast<const T*>(tensor.buffer()->data());
}
template <typename T>
T* elements(Dense& tensor) {
  return reinterpret_cast<T*>(tensor.buffer()->data());
}

}  // namespace detail
}  // namespace ops
}  // namespace lumeq
