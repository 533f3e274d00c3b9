// Kernels that combine tensors: saturating element-wise sums and the
// concatenation along the channel dimension.
#pragma once

#include <memory>
#include <vector>

#include "model/dense.h"

namespace lumeq {
namespace ops {

// a + b saturated to `bits`, both int32. `b` is a 1-D tensor of C values
// (added to every pixel), a 2-D (d1, C) tensor (repeated over the first
// dimension of a 3-D `a`) or a tensor of a's element count.
std::shared_ptr<Dense> add(const Dense& a, const Dense& b, int bits);

// Bias addition: a + (b << b_shift), the shift and the sum saturated to
// `bits`; `a` and `b` of any integer type dense_int32_from_dense takes.
std::shared_ptr<Dense> add(const Dense& a, const Dense& b, const Dense& b_shift, int bits);

// Merge of two branches: (a << a_shift) + (b << b_shift), each step saturated
// to `buffer_bits`, then shift_out by `output_shift` to `output_bits` (int8
// result for 8 bits or less, else int32).
std::shared_ptr<Dense> add(const Dense& a, const Dense& b, const Dense& a_shift,
                           const Dense& b_shift, const Dense& output_shift, int output_bits,
                           int buffer_bits);

// Joins 3-D tensors of equal first two dimensions along the last one. The
// first input's type decides: int32, int16, int8 family or uint8 family
// (later inputs must be stored alike); other types and an empty list are
// refused.
std::shared_ptr<Dense> concatenate_last_dim(const std::vector<std::shared_ptr<const Dense>>& inputs);

}  // namespace ops
}  // namespace lumeq
