/*
 * Per-channel activation kernels for tensors whose last dimension is the channel. Each walks the
 * elements in groups of `channels`, so element base + c belongs to channel c. relu_activation
 * clips int32 values. quantized_activation maps int32 or uint8 potentials to byte levels through
 * quantize_levels, after building one divisor per channel. look_up indexes a table from its
 * centre.
 */
#include "engine/ops/activation.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/ops/int_math.h"

namespace lumeq {
namespace ops {
namespace {

constexpr int kMaxActivationBits = 8;  // the levels are stored as uint8

template <typename In>
void quantize_levels(const In* in, uint64_t n, const int32_t* thresholds,
                     const std::vector<uint32_t>& divisors, uint32_t levels, uint8_t* out) {
  const size_t channels = divisors.size();
  const uint32_t top = levels - 1;
  // One step of the outer loop covers one pixel's full set of channels.
  for (uint64_t base = 0; base < n; base += channels) {
    for (size_t c = 0; c < channels; ++c) {
      // The subtraction wraps in 32 bits, so a potential far below a large threshold may come out
      // positive.
      const int32_t d = detail::wrapping_sub32(static_cast<int32_t>(in[base + c]), thresholds[c]);
      if (d <= 0) {
        continue;  // the result is zero-filled
      }
      // With bits 2 (levels 4, top 3) and step 10 (divisor 160), d 1 gives 60 / 160 + 1 = 1 and d
      // 5 gives 316 / 160 + 1 = 2. d 25 gives 1596 / 160 + 1 = 10, which is clamped to 3.
      const uint32_t q = ((16u * static_cast<uint32_t>(d) - 1u) * levels) / divisors[c] + 1u;
      out[base + c] = static_cast<uint8_t>(q <= top ? q : top);
    }
  }
}

}  // namespace

std::shared_ptr<Dense> relu_activation(const Dense& inputs, const Dense& max_value) {
  const Shape shape = inputs.dimensions();
  const uint32_t channels = shape.back();
  // Every element is written below.
  std::shared_ptr<Dense> result = Dense::shared_for_overwrite(TensorType::int32, shape, Dense::Layout::RowMajor);
  const int32_t* in = inputs.data<int32_t>();
  const int32_t* top = max_value.data<int32_t>();
  detail::check_per_channel("relu_activation", "max_value", max_value, channels);
  int32_t* out = detail::elements<int32_t>(*result);
  const uint64_t n = inputs.size();
  for (uint64_t base = 0; base < n; base += channels) {
    for (uint32_t c = 0; c < channels; ++c) {
      // With a max of 6, an input of 9 becomes 6 and an input of -3 becomes 0.
      const int32_t clipped = in[base + c] < top[c] ? in[base + c] : top[c];
      out[base + c] = clipped > 0 ? clipped : 0;
    }
  }
  return result;
}

std::shared_ptr<Dense> quantized_activation(const Dense& inputs, const Dense& thresholds,
                                            const Dense& steps, uint8_t bits) {
  const char* kernel = "quantized_activation";
  const bool bytes = inputs.type() == TensorType::uint8;
  if (!bytes) {
    // The type is checked before any data pointer is taken, so the uint8 branch is the only other
    // type accepted.
    inputs.check_type<int32_t>();  // refuses every type but int32 and uint8
  }
  const int32_t* thr = thresholds.data<int32_t>();
  const int32_t* step = steps.data<int32_t>();
  const Shape shape = inputs.dimensions();
  const uint32_t channels = shape.back();
  detail::check_per_channel(kernel, "thresholds", thresholds, channels);
  detail::check_per_channel(kernel, "steps", steps, channels);
  detail::check_width(kernel, "bits", bits, 1, kMaxActivationBits);
  std::vector<uint32_t> divisors(channels);
  for (uint32_t c = 0; c < channels; ++c) {
    divisors[c] = 16u * static_cast<uint32_t>(step[c]);
    // A step of 0 gives a zero divisor and is refused before any element is read.
    if (divisors[c] == 0) {
      detail::invalid(kernel, "step " + std::to_string(step[c]) + " of channel " +
                                  std::to_string(c) + " gives a zero divisor.");
    }
  }

  // Dense::shared rather than shared_for_overwrite, because quantize_levels leaves elements with d
  // <= 0 unwritten.
  std::shared_ptr<Dense> result = Dense::shared(TensorType::uint8, shape, Dense::Layout::RowMajor);
  uint8_t* out = detail::elements<uint8_t>(*result);
  // With bits at most 8, levels is at most 256 and the top level, 255, still fits in a byte.
  const uint32_t levels = 1u << bits;
  if (bytes) {
    quantize_levels(detail::elements<uint8_t>(inputs), inputs.size(), thr, divisors, levels, out);
  } else {
    quantize_levels(detail::elements<int32_t>(inputs), inputs.size(), thr, divisors, levels, out);
  }
  return result;
}

std::shared_ptr<Dense> look_up(const Dense& lut, const Dense& inputs) {
  std::shared_ptr<Dense> result =
      Dense::shared(TensorType::int32, inputs.dimensions(), Dense::Layout::RowMajor);
  // For a table of length 5, half is 2, the centre is entry 2, and the valid indices are -2 to 1.
  const int64_t half = lut.dimensions()[0] / 2;
  const int32_t* in = inputs.data<int32_t>();
  const int32_t* centre = lut.data<int32_t>() + half;
  int32_t* out = detail::elements<int32_t>(*result);
  const uint64_t n = inputs.size();
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t index = in[i];
    if (index >= half || index < -half) {
      throw std::out_of_range("lumeq::ops::look_up: Index " + std::to_string(index) +
                              " is out of bounds.");
    }
    out[i] = centre[index];
  }
  return result;
}

}  // namespace ops
}  // namespace lumeq
