// Conversions between the integer element types of dense tensors.
#pragma once

#include <memory>

#include "model/dense.h"

namespace lumeq {
namespace ops {

// int32 -> int8 keeping each element's low 8 bits (200 gives -56): callers
// saturate first.
std::shared_ptr<Dense> dense_int8_from_dense(const Dense& inputs);

// int32 (copied), uint8 family (zero-extended), int16 and int8 family
// (sign-extended) -> int32 of the same shape. float32 and uint16 raise
// "Unexpected input type."; a bit tensor fails the uint8 element check.
std::shared_ptr<Dense> dense_int32_from_dense(const Dense& inputs);

}  // namespace ops
}  // namespace lumeq
