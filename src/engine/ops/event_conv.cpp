/*
 * Computes a spatial convolution by scattering: each non-zero input value adds its products with
 * the filter weights to every output whose window covers its pixel. Sums are added into `out`, so
 * it must hold starting values. Inputs are indexed [x][y][c] and outputs [ox][oy][f]. The two
 * overloads differ only in the input element type.
 */
#include "engine/ops/event_conv.h"

#include <algorithm>

#include "engine/ops/target_clones.h"

namespace lumeq {
namespace ops {
namespace event_conv {
namespace {

// Outputs along one axis whose windows cover padded position p: [first, last].
struct Span {
  int64_t first, last;
};
// Output o covers p when o * stride <= p <= o * stride + kernel - 1. For kernel 3, stride 2 and p
// 4, first is 1 and last is 2. A p below the kernel starts at output 0.
inline Span covering(int64_t p, int64_t kernel, int64_t stride, int64_t outputs) {
  const int64_t first = p >= kernel ? (p - kernel + stride) / stride : 0;
  return {first, std::min(p / stride, outputs - 1)};
}

template <class T>
__attribute__((always_inline)) inline void scatter(const gather_conv::Geometry& g, const T* in,
                                                   const int8_t* w, int64_t F, int32_t* out) {
  const int64_t C = g.channels;
  for (int64_t x = 0; x < g.width; ++x) {
    const Span sx = covering(x + g.pad_x, g.kernel_x, g.stride_x, g.out_width);
    for (int64_t y = 0; y < g.height; ++y) {
      const Span sy = covering(y + g.pad_y, g.kernel_y, g.stride_y, g.out_height);
      const T* v = in + (x * g.height + y) * C;
      // One OR over the channels finds a pixel with no non-zero value.
      T any = 0;
      for (int64_t c = 0; c < C; ++c) any |= v[c];
      if (any == 0) continue;  // a silent pixel, the common case
      for (int64_t c = 0; c < C; ++c) {
        if (v[c] == 0) continue;
        // Products and sums run in uint32 so they wrap modulo 2^32 with defined behaviour, giving
        // the bits of int32 two's-complement arithmetic.
        const uint32_t value = static_cast<uint32_t>(static_cast<int32_t>(v[c]));
        for (int64_t ox = sx.first; ox <= sx.last; ++ox) {
          // The input's offset inside output ox's window: p 4, stride 2 and ox 1 give kx 2.
          const int64_t kx = x + g.pad_x - g.stride_x * ox;
          for (int64_t oy = sy.first; oy <= sy.last; ++oy) {
            const int64_t ky = y + g.pad_y - g.stride_y * oy;
            uint32_t* o = reinterpret_cast<uint32_t*>(out) + (ox * g.out_height + oy) * F;
            const int8_t* wk = w + ((kx * g.kernel_y + ky) * C + c) * F;
            for (int64_t f = 0; f < F; ++f) {
              o[f] += value * static_cast<uint32_t>(static_cast<int32_t>(wk[f]));
            }
          }
        }
      }
    }
  }
}

LUMEQ_TARGET_CLONES("avx512f", "avx2", "default") void scatter_bytes(
    const gather_conv::Geometry& g, const uint8_t* in, const int8_t* w, int64_t F, int32_t* out) {
  scatter(g, in, w, F, out);
}

LUMEQ_TARGET_CLONES("avx512f", "avx2", "default") void scatter_words(
    const gather_conv::Geometry& g, const int32_t* in, const int8_t* w, int64_t F, int32_t* out) {
  scatter(g, in, w, F, out);
}

}  // namespace

// f.values is read as kernel_x * kernel_y * channels * f.filters weights.
void convolve(const gather_conv::Geometry& g, const uint8_t* input, const Filters& f,
              int32_t* out) {
  scatter_bytes(g, input, f.values.data(), f.filters, out);
}

void convolve(const gather_conv::Geometry& g, const int32_t* input, const Filters& f,
              int32_t* out) {
  scatter_words(g, input, f.values.data(), f.filters, out);
}

}  // namespace event_conv
}  // namespace ops
}  // namespace lumeq
