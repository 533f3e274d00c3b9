#include "engine/ops/merge.h"

#include <cstring>

#include "engine/ops/convert.h"
#include "engine/ops/int_math.h"
#include "engine/ops/shift.h"

namespace lumeq {
namespace ops {
namespace {

// Checks that `b` broadcasts over `a` and returns its period: the number of
// elements after which it restarts.
uint64_t broadcast_period(const Dense& a, const Dense& b) {
  const Shape a_shape = a.dimensions();
  const Shape b_shape = b.dimensions();
  const uint32_t channels = a_shape.back();
  switch (b_shape.size()) {
    case 1:
      detail::check_shape("add", "b", b, Shape{channels});
      break;
    case 2:
      if (a_shape.size() < 2) {
        detail::invalid("add", "a 2-D b needs a of at least two dimensions, got " +
                                   a_shape.to_string() + ".");
      }
      detail::check_shape("add", "b", b, Shape{a_shape[a_shape.size() - 2], channels});
      break;
    default:
      if (b.size() != a.size()) {
        detail::invalid("add", "b has shape " + b_shape.to_string() + ", expected as many values as a " +
                                   a_shape.to_string() + ".");
      }
  }
  return b.size();
}

// The int32 tensor itself, or a converted copy kept alive by `holder`.
const Dense& as_int32(const Dense& tensor, std::shared_ptr<Dense>& holder) {
  if (tensor.type() == TensorType::int32) {
    return tensor;
  }
  holder = dense_int32_from_dense(tensor);
  return *holder;
}

template <typename T>
void copy_channels(const std::vector<std::shared_ptr<const Dense>>& inputs, uint64_t positions,
                   Dense& result) {
  T* out = detail::elements<T>(result);
  std::vector<const T*> cursor;
  std::vector<uint32_t> widths;
  for (const auto& input : inputs) {
    cursor.push_back(detail::elements<T>(*input));
    widths.push_back(input->dimensions()[2]);
  }
  for (uint64_t p = 0; p < positions; ++p) {
    for (size_t i = 0; i < cursor.size(); ++i) {
      std::memcpy(out, cursor[i], widths[i] * sizeof(T));
      out += widths[i];
      cursor[i] += widths[i];
    }
  }
}

template <typename T>
void check_all(const std::vector<std::shared_ptr<const Dense>>& inputs) {
  for (const auto& input : inputs) {
    input->check_type<T>();
  }
}

}  // namespace

std::shared_ptr<Dense> add(const Dense& a, const Dense& b, int bits) {
  std::shared_ptr<Dense> result =
      Dense::create(TensorType::int32, a.dimensions(), Dense::Layout::RowMajor);
  const int32_t* x = a.data<int32_t>();
  const int32_t* y = b.data<int32_t>();
  const uint64_t period = broadcast_period(a, b);
  detail::check_width("add", "bits", bits);
  const int64_t lo = detail::signed_min(bits);
  const int64_t hi = detail::signed_max(bits);
  int32_t* out = detail::elements<int32_t>(*result);
  const uint64_t n = a.size();
  for (uint64_t base = 0; base < n; base += period) {
    for (uint64_t j = 0; j < period; ++j) {
      const int64_t sum = int64_t{x[base + j]} + y[j];
      out[base + j] = static_cast<int32_t>(detail::clamp(sum, lo, hi));
    }
  }
  return result;
}

std::shared_ptr<Dense> add(const Dense& a, const Dense& b, const Dense& b_shift, int bits) {
  std::shared_ptr<Dense> a_holder, b_holder;
  const Dense& a32 = as_int32(a, a_holder);
  const Dense& b32 = as_int32(b, b_holder);
  return add(a32, *lshift(b32, b_shift, bits), bits);
}

std::shared_ptr<Dense> add(const Dense& a, const Dense& b, const Dense& a_shift,
                           const Dense& b_shift, const Dense& output_shift, int output_bits,
                           int buffer_bits) {
  std::shared_ptr<Dense> a_holder, b_holder;
  const Dense& a32 = as_int32(a, a_holder);
  const Dense& b32 = as_int32(b, b_holder);
  const std::shared_ptr<Dense> a_aligned = lshift(a32, a_shift, buffer_bits);
  const std::shared_ptr<Dense> b_aligned = lshift(b32, b_shift, buffer_bits);
  return shift_out(*add(*a_aligned, *b_aligned, buffer_bits), output_shift, output_bits);
}

std::shared_ptr<Dense> concatenate_last_dim(const std::vector<std::shared_ptr<const Dense>>& inputs) {
  const char* kernel = "concatenate_last_dim";
  if (inputs.empty()) {
    detail::invalid(kernel, "needs at least one input.");
  }
  for (const auto& input : inputs) {
    if (!input) {
      detail::invalid(kernel, "an input is null.");
    }
  }
  const TensorType type = inputs[0]->type();
  switch (type) {
    case TensorType::int32: check_all<int32_t>(inputs); break;
    case TensorType::int16: check_all<int16_t>(inputs); break;
    case TensorType::int8: check_all<int8_t>(inputs); break;
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2:
    case TensorType::bit:  // fails the uint8 element check
      check_all<uint8_t>(inputs);
      break;
    default:
      detail::invalid(kernel, std::string("unsupported input type ") + Tensor::type_name(type) + ".");
  }

  const Shape first = inputs[0]->dimensions();
  uint64_t channels = 0;
  for (const auto& input : inputs) {
    detail::check_rank(kernel, "every input", *input, 3);
    const Shape shape = input->dimensions();
    if (shape[0] != first[0] || shape[1] != first[1]) {
      detail::invalid(kernel, "input of shape " + shape.to_string() +
                                  " does not match the first input " + first.to_string() + ".");
    }
    channels += shape[2];
  }
  if (channels > UINT32_MAX) {
    detail::invalid(kernel, "the result would hold " + std::to_string(channels) + " channels.");
  }
  std::shared_ptr<Dense> result = Dense::create(
      type, Shape{first[0], first[1], static_cast<uint32_t>(channels)}, Dense::Layout::RowMajor);
  const uint64_t positions = uint64_t{first[0]} * first[1];
  switch (bytes_per_element(type)) {
    case 4: copy_channels<int32_t>(inputs, positions, *result); break;
    case 2: copy_channels<int16_t>(inputs, positions, *result); break;
    default: copy_channels<uint8_t>(inputs, positions, *result); break;
  }
  return result;
}

}  // namespace ops
}  // namespace lumeq
