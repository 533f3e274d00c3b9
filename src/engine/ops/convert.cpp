/*
 * Converts integer dense tensors into new RowMajor tensors of the same dimensions: int32 to int8
 * by keeping the low byte, and each accepted integer type to int32 by widening.
 */
#include "engine/ops/convert.h"

#include "engine/ops/int_math.h"

namespace lumeq {
namespace ops {

// Both conversions write every element: no zero fill first.
std::shared_ptr<Dense> dense_int8_from_dense(const Dense& inputs) {
  const int32_t* in = inputs.data<int32_t>();
  std::shared_ptr<Dense> result =
      Dense::shared_for_overwrite(TensorType::int8, inputs.dimensions(), Dense::Layout::RowMajor);
  int8_t* out = detail::elements<int8_t>(*result);
  const uint64_t n = inputs.size();
  for (uint64_t i = 0; i < n; ++i) {
    // Masking the unsigned value keeps the low byte, so 300 becomes 44.
    out[i] = static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(in[i]) & 0xFFu));
  }
  return result;
}

std::shared_ptr<Dense> dense_int32_from_dense(const Dense& inputs) {
  std::shared_ptr<Dense> result =
      Dense::shared_for_overwrite(TensorType::int32, inputs.dimensions(), Dense::Layout::RowMajor);
  int32_t* out = detail::elements<int32_t>(*result);
  const uint64_t n = inputs.size();
  // visit_integer_elements picks the pointer type. A refused input type throws only after the
  // result has been allocated.
  visit_integer_elements(inputs, [&](const auto* in) {
    for (uint64_t i = 0; i < n; ++i) {
      out[i] = static_cast<int32_t>(in[i]);
    }
  });
  return result;
}

}  // namespace ops
}  // namespace lumeq
