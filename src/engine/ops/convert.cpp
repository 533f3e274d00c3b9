#include "engine/ops/convert.h"

#include <cstring>
#include <stdexcept>

#include "engine/ops/int_math.h"

namespace lumeq {
namespace ops {
namespace {

template <typename From>
void widen(const Dense& inputs, int32_t* out) {
  const From* in = inputs.data<From>();
  const uint64_t n = inputs.size();
  for (uint64_t i = 0; i < n; ++i) {
    out[i] = static_cast<int32_t>(in[i]);
  }
}

}  // namespace

std::shared_ptr<Dense> dense_int8_from_dense(const Dense& inputs) {
  const int32_t* in = inputs.data<int32_t>();
  std::shared_ptr<Dense> result =
      Dense::create(TensorType::int8, inputs.dimensions(), Dense::Layout::RowMajor);
  int8_t* out = detail::elements<int8_t>(*result);
  const uint64_t n = inputs.size();
  for (uint64_t i = 0; i < n; ++i) {
    out[i] = static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(in[i]) & 0xFFu));
  }
  return result;
}

std::shared_ptr<Dense> dense_int32_from_dense(const Dense& inputs) {
  std::shared_ptr<Dense> result =
      Dense::create(TensorType::int32, inputs.dimensions(), Dense::Layout::RowMajor);
  int32_t* out = detail::elements<int32_t>(*result);
  switch (inputs.type()) {
    case TensorType::int32:
      std::memcpy(out, inputs.data<int32_t>(), inputs.size() * sizeof(int32_t));
      break;
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2:
    case TensorType::bit:  // refused by the uint8 element check
      widen<uint8_t>(inputs, out);
      break;
    case TensorType::int16:
      widen<int16_t>(inputs, out);
      break;
    case TensorType::int8:
    case TensorType::int4:
    case TensorType::int2:
      widen<int8_t>(inputs, out);
      break;
    default:
      throw std::runtime_error("Unexpected input type.");
  }
  return result;
}

}  // namespace ops
}  // namespace lumeq
