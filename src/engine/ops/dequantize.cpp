/*
 * Makes a new float32 RowMajor tensor of the input's shape whose elements are each int32 input
 * element times the scale of its channel, the last dimension.
 */
#include "engine/ops/dequantize.h"

#include "engine/ops/int_math.h"

namespace lumeq {
namespace ops {

std::shared_ptr<Dense> dequantize(const Dense& input, const Dense& scales) {
  const Shape shape = input.dimensions();
  std::shared_ptr<Dense> result = Dense::shared(TensorType::float32, shape, Dense::Layout::RowMajor);
  const float* scale = scales.data<float>();
  const int32_t* in = input.data<int32_t>();
  const uint32_t channels = shape.back();
  detail::check_per_channel("dequantize", "scales", scales, channels);
  float* out = detail::elements<float>(*result);
  const uint64_t n = input.size();
  // Elements run channel-fastest, so each stretch of `channels` elements from base is one row. For
  // shape [2, 3], base takes 0 and 3, and out[4] is in[4] * scale[1].
  for (uint64_t base = 0; base < n; base += channels) {
    for (uint32_t c = 0; c < channels; ++c) {
      out[base + c] = static_cast<float>(in[base + c]) * scale[c];
    }
  }
  return result;
}

}  // namespace ops
}  // namespace lumeq
