// Codes of the model buffer: tensor types, layouts and reserved keys.
#include <iterator>
#include <stdexcept>

#include "model/buffer_format.h"

namespace lumeq {
namespace serialization {
namespace {

// Stored code of each TensorType, indexed by its value.
constexpr uint8_t kTypeCodes[] = {
    0,   // int32
    1,   // float32
    2,   // uint8
    9,   // int16
    3,   // int8
    7,   // int4
    8,   // int2
    4,   // uint4
    5,   // uint2
    6,   // bit
    10,  // uint16
};
constexpr size_t kTypeCount = std::size(kTypeCodes);

}  // namespace

const char* const kLayerTypeKey = "layer_type";

uint8_t tensor_type_code(TensorType type) {
  const auto value = static_cast<uint32_t>(type);
  if (value >= kTypeCount) {
    throw std::invalid_argument("Unable to serialize unsupported tensor type.");
  }
  return kTypeCodes[value];
}

TensorType tensor_type_from_code(uint8_t code) {
  for (size_t value = 0; value < kTypeCount; ++value) {
    if (kTypeCodes[value] == code) {
      return static_cast<TensorType>(value);
    }
  }
  throw std::invalid_argument("Cannot deserialize tensor type: Unknown tensor type.");
}

int8_t layout_code(Dense::Layout layout) {
  switch (layout) {
    case Dense::Layout::ColMajor: return 0;
    case Dense::Layout::RowMajor: return 1;
  }
  throw std::invalid_argument("Unable to serialize unknown tensor layout.");
}

Dense::Layout layout_from_code(int8_t code) {
  switch (code) {
    case 0: return Dense::Layout::ColMajor;
    case 1: return Dense::Layout::RowMajor;
    default: throw std::invalid_argument("Cannot deserialize tensor layout: Unknown tensor layout.");
  }
}

}  // namespace serialization
}  // namespace lumeq
