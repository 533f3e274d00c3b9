/*
 * Maps element types to byte widths and names, and links the abstract Tensor to its Dense and
 * Sparse forms. The casts return null for the other kind, ensure_dense converts a sparse tensor,
 * and sparse equality goes through a dense copy so both kinds share one comparison.
 */
#include <cstring>

#include "model/dense.h"
#include "model/helpers.h"

namespace lumeq {

size_t bytes_per_element(TensorType type) {
  switch (type) {
    case TensorType::int32:
    case TensorType::float32: return 4;
    case TensorType::int16:
    case TensorType::uint16: return 2;
    case TensorType::uint8:
    case TensorType::int8:
    case TensorType::int4:
    case TensorType::int2:
    case TensorType::uint4:
    case TensorType::uint2:
    case TensorType::bit: return 1;
  }
  panic("Unsupported Tensor type");
}

// Indexed by the enum's numeric value, so the order must follow TensorType; a value past the table
// gives "unknown".
const char* Tensor::type_name(TensorType type) {
  static const char* const kNames[] = {"int32", "float32", "uint8", "int16", "int8",  "int4",
                                       "int2",  "uint4",   "uint2", "bit",   "uint16"};
  const auto index = static_cast<uint32_t>(type);
  return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : "unknown";
}

void Tensor::type_mismatch(const char* requested, TensorType actual) {
  // Drops a leading '*' that typeid(T).name() can carry, so the message shows the bare name.
  if (*requested == '*') {
    ++requested;
  }
  panic("Wrong requested type %s for a tensor of type %s.", requested, type_name(actual));
}

std::shared_ptr<const Dense> Tensor::as_dense(std::shared_ptr<const Tensor> tensor) {
  return std::dynamic_pointer_cast<const Dense>(tensor);
}

std::shared_ptr<const Sparse> Tensor::as_sparse(std::shared_ptr<const Tensor> tensor) {
  return std::dynamic_pointer_cast<const Sparse>(tensor);
}

std::shared_ptr<const Dense> Tensor::ensure_dense(std::shared_ptr<const Tensor> tensor) {
  if (auto dense = as_dense(tensor)) {
    return dense;
  }
  if (auto sparse = as_sparse(tensor)) {
    return Dense::from_sparse(*sparse, Dense::Layout::RowMajor);
  }
  return nullptr;
}

bool Sparse::operator==(const Tensor& other) const {
  // Against a dense tensor, Dense's own comparison decides, in that tensor's layout; otherwise
  // this one is converted first.
  if (auto dense = dynamic_cast<const Dense*>(&other)) {
    return *dense == *this;
  }
  return *Dense::from_sparse(*this, Dense::Layout::ColMajor) == other;
}

}  // namespace lumeq
