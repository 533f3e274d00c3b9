/*
 * Converts input tensors to the program's integer input and program outputs back to floats,
 * channel by channel with the channel as the last axis. quantize moves a channels-first input's
 * channels last. It then walks the elements in row-major order, picking each channel's scale and
 * zero point and clamping to the input range. dequantize reads through the raw tensor's strides
 * and writes a packed row-major float tensor.
 */
#include "device/quantization.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "engine/ops/quantize.h"
#include "model/helpers.h"

namespace lumeq {
namespace ops {

namespace {

struct Range {
  int64_t lo;
  int64_t hi;
};

// The program's input range: 4 bits, signed 8 bits or unsigned 8 bits.
Range input_range(const ProgramInfo& info) {
  // 4-bit input is unsigned whatever the sign flag says.
  if (info.input_bits() == 4) return {0, 15};
  if (info.input_sign()) return {-128, 127};
  return {0, 255};
}

template <typename In, typename Out>
Out quantized(In x, float scale, uint8_t zero_point, const ProgramInfo& info, const Range& range) {
  int64_t v = x;
  if constexpr (std::is_same<In, float>::value) {
    // Example: for unsigned 8-bit input, a rounded scaled value of 300 plus zero point 0 clamps to
    // 255.
    v = std::clamp<int64_t>(ops::round_scaled(x, scale) + zero_point, range.lo, range.hi);
  } else if constexpr (std::is_same<In, signed char>::value) {
    // int8 input is only clamped: to 0-15 for 4 bits, negatives to 0 for unsigned 8 bits,
    // unchanged for signed 8 bits.
    if (info.input_bits() == 4) {
      v = std::clamp<int64_t>(v, 0, 15);
    } else if (!info.input_sign()) {
      v = std::max<int64_t>(v, 0);
    }
  } else {
    // uint8 input can exceed only the top: 200 becomes 15 for 4 bits or 127 for signed 8 bits.
    if (info.input_bits() == 4) {
      v = std::min<int64_t>(v, 15);
    } else if (info.input_sign()) {
      v = std::min<int64_t>(v, 127);
    }
  }
  return static_cast<Out>(v);
}

template <typename T>
void require_per_channel(const ValueView<T>& values, uint64_t channels, const char* operation, const char* what) {
  // More values than channels pass; the extra ones are never read.
  if (values.size() < channels) {
    panic("%s: the program holds %zu %s for %lu channels", operation, values.size(), what,
          static_cast<unsigned long>(channels));
  }
}

}  // namespace

template <typename In, typename Out>
std::shared_ptr<Dense> quantize(std::shared_ptr<const Dense> input, const ProgramInfo& info) {
  if (input->dimensions().size() != 3 && input->type() != TensorType::float32) {
    panic("quantize expects a 3D float inputs");
  }
  std::shared_ptr<const Dense> source =
      info.input_channels_first() ? input->transpose<In>({1, 2, 0}) : std::move(input);
  const Shape shape = source->dimensions();
  const uint64_t channels = shape.back();
  constexpr TensorType out_type = std::is_signed<Out>::value ? TensorType::int8 : TensorType::uint8;
  std::shared_ptr<Dense> out = Dense::create(out_type, shape, Dense::Layout::RowMajor);
  const In* src = source->data<In>();
  const ValueView<float> scales = info.input_scales();
  const ValueView<uint8_t> zero_points = info.input_zero_points();
  // Integer input ignores scale and zero point, and the lookups below fall back to 0.
  if (std::is_same<In, float>::value) {
    require_per_channel(scales, channels, "quantize", "input scales");
    require_per_channel(zero_points, channels, "quantize", "input zero points");
  }
  const Range range = input_range(info);
  Out* dst = out->data<Out>();
  const uint64_t n = source->size();
  uint64_t c = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const float scale = scales.size() > c ? scales[c] : 0.0f;
    const uint8_t zero_point = zero_points.size() > c ? zero_points[c] : 0;
    dst[i] = quantized<In, Out>(src[i], scale, zero_point, info, range);
    // Element i belongs to channel i mod channels. Example: 3 channels give 0, 1, 2, 0, 1, and so
    // on.
    if (++c == channels) c = 0;
  }
  return out;
}

template <typename T>
std::unique_ptr<Dense> dequantize(const Dense& raw, const ProgramInfo& info) {
  const Shape shape = raw.dimensions();
  if (shape.size() != 3) panic("dequantize expects a 3D Dense");
  const T* in = raw.data<T>();
  const ValueView<int32_t> shifts = info.output_shift();
  const ValueView<float> scales = info.output_scales();
  require_per_channel(shifts, shape[2], "dequantize", "output shifts");
  require_per_channel(scales, shape[2], "dequantize", "output scales");
  std::unique_ptr<Dense> out = Dense::create(TensorType::float32, shape, Dense::Layout::RowMajor);
  float* dst = out->data<float>();
  const std::vector<uint32_t>& s = raw.strides();
  uint64_t to = 0;
  for (uint64_t x = 0; x < shape[0]; ++x) {
    for (uint64_t y = 0; y < shape[1]; ++y) {
      const uint64_t base = x * s[0] + y * s[1];
      for (uint64_t c = 0; c < shape[2]; ++c) {
        const int32_t v = in[base + c * s[2]];
        // The subtraction is done in unsigned 32 bits so that it wraps rather than overflowing
        // int32. Example: value 10, shift 4, scale 0.5 give 3.0.
        const int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(v) - static_cast<uint32_t>(shifts[c]));
        dst[to++] = static_cast<float>(offset) * scales[c];
      }
    }
  }
  return out;
}

// The template bodies are in this file, so callers link against these instantiations: float or
// same-type 8-bit input for quantize, and int, short or signed char for dequantize.
template std::shared_ptr<Dense> quantize<float, signed char>(std::shared_ptr<const Dense>, const ProgramInfo&);
template std::shared_ptr<Dense> quantize<float, unsigned char>(std::shared_ptr<const Dense>, const ProgramInfo&);
template std::shared_ptr<Dense> quantize<signed char, signed char>(std::shared_ptr<const Dense>,
                                                                   const ProgramInfo&);
template std::shared_ptr<Dense> quantize<unsigned char, unsigned char>(std::shared_ptr<const Dense>,
                                                                       const ProgramInfo&);
template std::unique_ptr<Dense> dequantize<int>(const Dense&, const ProgramInfo&);
template std::unique_ptr<Dense> dequantize<short>(const Dense&, const ProgramInfo&);
template std::unique_ptr<Dense> dequantize<signed char>(const Dense&, const ProgramInfo&);

}  // namespace ops
}  // namespace lumeq
