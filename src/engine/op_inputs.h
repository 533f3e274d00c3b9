// Helpers of the operations: reaching an input slot and taking an integer
// tensor as int32 without a copy when it already is one.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/sw_node.h"

namespace lumeq {
namespace sw {

// Input slot `k` of an operation of `layer`; refuses a missing or empty slot.
const std::shared_ptr<const Dense>& input_slot(const std::vector<std::shared_ptr<const Dense>>& inputs, size_t k,
                                               const Layer& layer);

// Input `k` taken by index: std::out_of_range when the list is shorter,
// then the refusal of input_slot for an empty slot.
const Dense& indexed_input(const std::vector<std::shared_ptr<const Dense>>& inputs, size_t k, const Layer& layer);

// The tensor itself when it is a RowMajor int32 tensor, else the int32 copy
// ops::dense_int32_from_dense makes of it (with that kernel's refusals).
// Both hold the same values in the same order: callers only read it.
std::shared_ptr<const Dense> int32_of(const std::shared_ptr<const Dense>& tensor);

// `tensor` (int32) seen as the three-dimensional shape `shape` with the same
// element count, without copying: the result keeps `tensor` alive.
std::shared_ptr<const Dense> reshaped_view(const std::shared_ptr<const Dense>& tensor, const Shape& shape);

}  // namespace sw
}  // namespace lumeq
