/*
 * Checks the operands of a transposed convolution, then adds each input value times each kernel
 * tap into the output position it lands on. transpose_conv runs the checks, copies the int8
 * weights into an int32 [kx][ky][c][f] array and hands that, with a Scatter holding the geometry,
 * to one of the two scatter loops. Both loops ask taps() which kernel offsets land inside the
 * cropped output, so no output write needs a bounds test. An all-zero input returns before the
 * weights are copied.
 */
#include "engine/ops/conv2d_transpose.h"

#include <algorithm>
#include <vector>

#include "engine/ops/conv_operands.h"
#include "engine/ops/kernel_checks.h"
#include "engine/ops/target_clones.h"

namespace lumeq {
namespace ops {
namespace {

using conv_operands::InputDims;
using conv_operands::WeightView;
using kernel_checks::require;

// The geometry shared by both scatter loops. One stride serves both axes, and out_channels is F
// for the full kernel or C for the depthwise one.
struct Scatter {
  InputDims in;
  int64_t kx, ky;
  int64_t stride, pad_x, pad_y;
  int64_t out_width, out_height;
  int64_t out_channels;
};

// Taps of an input position that land inside the kept output: [first, last).
struct TapRange {
  int64_t first, last;
};
// Output position stride*position + k - pad must lie in [0, outputs), and k in [0, kernel). With
// stride 2, pad 1, kernel 3 and 4 outputs, position 0 gives taps [1, 3), outputs 0 and 1; position
// 2 gives [0, 1), output 3. When first >= last, the loops run no tap.
TapRange taps(int64_t position, int64_t stride, int64_t pad, int64_t kernel, int64_t outputs) {
  return {std::max<int64_t>(0, pad - stride * position),
          std::min<int64_t>(kernel, outputs + pad - stride * position)};
}

// Every input channel feeds every filter: per non-zero value, a multiply-add
// over the F contiguous weights of each tap. `w` holds widened weights
// [kx][ky][c][f].
LUMEQ_TARGET_CLONES("avx512f", "avx2", "default") void scatter_full(
    const int32_t* in, const int32_t* w, const Scatter& s, int32_t* out) {
  const int64_t C = s.in.channels;
  const int64_t F = s.out_channels;
  for (int64_t x = 0; x < s.in.width; ++x) {
    const TapRange tx = taps(x, s.stride, s.pad_x, s.kx, s.out_width);
    for (int64_t y = 0; y < s.in.height; ++y) {
      const TapRange ty = taps(y, s.stride, s.pad_y, s.ky, s.out_height);
      const int32_t* v = in + (x * s.in.height + y) * C;
      for (int64_t c = 0; c < C; ++c) {
        // Zero values are skipped, and the multiply-add runs in uint32 so that sums wrap modulo
        // 2^32 without signed overflow.
        if (v[c] == 0) continue;
        const uint32_t value = static_cast<uint32_t>(v[c]);
        for (int64_t kx = tx.first; kx < tx.last; ++kx) {
          const int64_t ox = s.stride * x + kx - s.pad_x;
          for (int64_t ky = ty.first; ky < ty.last; ++ky) {
            const int64_t oy = s.stride * y + ky - s.pad_y;
            // The output is RowMajor (out_width, out_height, F), so the F sums of one pixel are
            // contiguous, as are the F widened weights of a tap.
            uint32_t* o = reinterpret_cast<uint32_t*>(out) + (ox * s.out_height + oy) * F;
            const int32_t* wk = w + ((kx * s.ky + ky) * C + c) * F;
            for (int64_t f = 0; f < F; ++f) o[f] += value * static_cast<uint32_t>(wk[f]);
          }
        }
      }
    }
  }
}

// One filter per channel: per input pixel and tap, a multiply-add over the C
// contiguous channels (zero values add nothing, so they need no test).
LUMEQ_TARGET_CLONES("avx512f", "avx2", "default") void scatter_depthwise(
    const int32_t* in, const int32_t* w, const Scatter& s, int32_t* out) {
  const int64_t C = s.in.channels;
  for (int64_t x = 0; x < s.in.width; ++x) {
    const TapRange tx = taps(x, s.stride, s.pad_x, s.kx, s.out_width);
    for (int64_t y = 0; y < s.in.height; ++y) {
      const TapRange ty = taps(y, s.stride, s.pad_y, s.ky, s.out_height);
      const int32_t* v = in + (x * s.in.height + y) * C;
      for (int64_t kx = tx.first; kx < tx.last; ++kx) {
        const int64_t ox = s.stride * x + kx - s.pad_x;
        for (int64_t ky = ty.first; ky < ty.last; ++ky) {
          const int64_t oy = s.stride * y + ky - s.pad_y;
          uint32_t* o = reinterpret_cast<uint32_t*>(out) + (ox * s.out_height + oy) * C;
          const int32_t* wk = w + (kx * s.ky + ky) * C;
          for (int64_t c = 0; c < C; ++c) {
            // Each channel meets only its own weight wk[c], so C values are both read and written.
            o[c] += static_cast<uint32_t>(v[c]) * static_cast<uint32_t>(wk[c]);
          }
        }
      }
    }
  }
}

// Depthwise reads rank-3 weights and gives C output channels; otherwise the weights are rank 4 and
// give F.
template <bool Depthwise>
std::shared_ptr<Dense> transpose_conv(const char* name, const Dense& input, const Dense& weights,
                                      int stride, int pad_x, int pad_y, uint32_t out_width,
                                      uint32_t out_height) {
  // The kernel's own checks first (the result's size, the input's type, the
  // weights' type), then the consistency checks.
  conv_operands::check_result_size(out_width, out_height, [&] {
    const WeightView w = conv_operands::stored_weights(weights, Depthwise ? 3 : 4, name);
    return Depthwise ? w.c : w.f;
  });
  input.check_type<int32_t>();
  weights.check_type<int8_t>();
  const InputDims in = conv_operands::image_dims(input, name);
  const WeightView w = conv_operands::stored_weights(weights, Depthwise ? 3 : 4, name);
  const uint32_t channels_out = Depthwise ? w.c : w.f;
  auto out = Dense::shared(TensorType::int32, Shape{out_width, out_height, channels_out},
                           Dense::Layout::RowMajor);
  conv_operands::check_geometry(stride, stride, pad_x, pad_y, out_width, out_height, name);
  require(w.c == static_cast<uint32_t>(in.channels), name,
          "weights' channel count differs from the input's");
  require((Depthwise ? w.sc : w.sf) == 1, name, "the weights' last dimension must be contiguous");
  const int32_t* src = input.data<int32_t>();
  // Nothing is added into the result here, so the weights are neither read nor widened.
  if (std::all_of(src, src + input.size(), [](int32_t v) { return v == 0; })) return out;

  // Stored weights are read through their strides, without rotation, into contiguous int32 values
  // in [kx][ky][c][f] order, the order scatter_full and scatter_depthwise index.
  std::vector<int32_t> widened(static_cast<size_t>(w.kx) * w.ky * w.c * w.f);
  const int8_t* raw = weights.data<int8_t>();
  size_t i = 0;
  for (uint32_t kx = 0; kx < w.kx; ++kx) {
    for (uint32_t ky = 0; ky < w.ky; ++ky) {
      for (uint32_t c = 0; c < w.c; ++c) {
        for (uint32_t f = 0; f < w.f; ++f) widened[i++] = raw[w.offset(kx, ky, c, f)];
      }
    }
  }
  const Scatter s{in, w.kx, w.ky, stride, pad_x, pad_y, out_width, out_height, channels_out};
  if (Depthwise) {
    scatter_depthwise(src, widened.data(), s, out->data<int32_t>());
  } else {
    scatter_full(src, widened.data(), s, out->data<int32_t>());
  }
  return out;
}

}  // namespace

// The full transposed convolution: rank-4 weights, every input channel feeding each of the F
// filters.
std::shared_ptr<Dense> conv2d_transpose(const Dense& input, const Dense& weights, int stride,
                                        int pad_x, int pad_y, uint32_t out_width,
                                        uint32_t out_height) {
  return transpose_conv<false>("conv2d_transpose", input, weights, stride, pad_x, pad_y,
                               out_width, out_height);
}

// Rank-3 weights, one filter per channel, C output channels.
std::shared_ptr<Dense> depthwise_conv2d_transpose(const Dense& input, const Dense& weights,
                                                  int stride, int pad_x, int pad_y,
                                                  uint32_t out_width, uint32_t out_height) {
  return transpose_conv<true>("depthwise_conv2d_transpose", input, weights, stride, pad_x, pad_y,
                              out_width, out_height);
}

}  // namespace ops
}  // namespace lumeq
