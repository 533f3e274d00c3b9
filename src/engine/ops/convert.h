// Conversions between the integer element types of dense tensors.
#pragma once

#include <memory>
#include <stdexcept>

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

// Calls `visit` with the elements of an integer tensor in the storage type
// dense_int32_from_dense reads them as (int32_t, uint8_t, int16_t or int8_t
// pointers), refusing the same types with the same messages.
template <typename Visit>
void visit_integer_elements(const Dense& tensor, Visit&& visit) {
  switch (tensor.type()) {
    case TensorType::int32: return visit(tensor.data<int32_t>());
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2:
    case TensorType::bit:  // refused by the uint8 element check
      return visit(tensor.data<uint8_t>());
    case TensorType::int16: return visit(tensor.data<int16_t>());
    case TensorType::int8:
    case TensorType::int4:
    case TensorType::int2: return visit(tensor.data<int8_t>());
    default: throw std::runtime_error("Unexpected input type.");
  }
}

}  // namespace ops
}  // namespace lumeq
