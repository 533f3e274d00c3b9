/*
 * Measures how many bits the values of an integer tensor need, and turns a layer variable that
 * needs more than allowed into a refusal message or a failed mapping status. value_bound scans the
 * raw buffer for a bound, ceil_log2 turns that bound into bits, and evaluate_bitwidth adds a sign
 * bit for signed types; check_bitwidth wraps the message of bitwidth_violation.
 */
#include "model/bitwidth.h"

#include <stdexcept>

#include "model/helpers.h"

namespace lumeq {
namespace {

// Bound = largest of 2, v + 1 for v >= 0 and |v| for v < 0.
template <typename T>
uint64_t value_bound(const Dense& tensor) {
  // The buffer is read as the T that evaluate_bitwidth picks from the tensor type; int4, int2,
  // uint4, uint2 and bit are all read as 8-bit values.
  const T* values = reinterpret_cast<const T*>(tensor.buffer()->data());
  // Starting at 2 makes ceil_log2 return at least 1, so even an empty tensor needs 1 bit unsigned
  // and 2 bits signed.
  uint64_t bound = 2;
  for (uint64_t i = 0; i < tensor.size(); ++i) {
    const int64_t v = values[i];
    // For v = 127 and v = -128 the need is 128, so 7 bits plus sign gives 8; unsigned 255 needs
    // 256, which gives 8 bits.
    const uint64_t need = v >= 0 ? static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(-v);
    if (need > bound) {
      bound = need;
    }
  }
  return bound;
}

int ceil_log2(uint64_t value) {
  int bits = 0;
  // Finds the fewest bits with 2^bits >= value; e.g. 5 gives 3, and 8 also gives 3.
  while ((uint64_t{1} << bits) < value) {
    ++bits;
  }
  return bits;
}

bool is_signed_type(TensorType type) {
  switch (type) {
    case TensorType::int32:
    case TensorType::float32:
    case TensorType::int16:
    case TensorType::int8:
    case TensorType::int4:
    case TensorType::int2: return true;
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2:
    case TensorType::bit:
    case TensorType::uint16: return false;
  }
  panic("Unsupported Tensor type");
}

std::string format(const std::string& pattern, std::initializer_list<std::string> values) {
  std::string text;
  auto value = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    // The ++i skips the closing brace of a replaced placeholder; a "{}" left without a value is
    // copied as two plain characters.
    if (pattern.compare(i, 2, "{}") == 0 && value != values.end()) {
      text += *value++;
      ++i;
    } else {
      text += pattern[i];
    }
  }
  return text;
}

}  // namespace

int evaluate_bitwidth(const Dense& tensor) {
  switch (tensor.type()) {
    case TensorType::int32: return ceil_log2(value_bound<int32_t>(tensor)) + 1;
    case TensorType::int16: return ceil_log2(value_bound<int16_t>(tensor)) + 1;
    case TensorType::int8:
    case TensorType::int4:
    case TensorType::int2: return ceil_log2(value_bound<int8_t>(tensor)) + 1;
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2:
    case TensorType::bit: return ceil_log2(value_bound<uint8_t>(tensor));
    case TensorType::uint16: return ceil_log2(value_bound<uint16_t>(tensor));
    default: throw std::runtime_error("Wrong tensor type: cannot evaluate the bitwidth.");
  }
}

std::string bitwidth_violation(const Layer& layer, int bits, const std::string& name, bool required) {
  const Variables& variables = layer.variables();
  if (!variables.has(name)) {
    // A variable that is absent and not required is no violation.
    return required ? format("No variable named '{}'.", {name}) : std::string();
  }
  const auto variable = variables.get(name);
  const int needed = evaluate_bitwidth(*variable);
  if (needed <= bits) {
    return {};
  }
  return format("The variable {} should only contain {} values that use no more than {}-bit, {} detected.",
                {name, is_signed_type(variable->type()) ? "signed" : "unsigned", std::to_string(bits),
                 std::to_string(needed)});
}

MappingStatus check_bitwidth(const Layer& layer, int bits, const std::string& name, bool required) {
  const std::string violation = bitwidth_violation(layer, bits, name, required);
  return violation.empty() ? MappingStatus::success() : MappingStatus::layer_error(layer, violation);
}

}  // namespace lumeq
