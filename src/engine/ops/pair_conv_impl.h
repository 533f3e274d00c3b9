// Register-blocked body of the pair convolution, instantiated once per
// instruction set by the files that include it (each compiled with its own
// target flags). Everything here must stay TU-local (anonymous namespace):
// code compiled for a wide instruction set must never be merged with the
// portable definitions of the same inline function.
#pragma once

#include <cstring>

#include "engine/ops/pair_conv.h"

namespace {

using lumeq::ops::pair_conv::BasicJob;

// The 4 bytes of one group of image values.
template <class Value>
inline int32_t load_group(const Value* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// acc + the group products of a broadcast image group and a filter vector.
template <class V>
inline typename V::Reg dot(typename V::Reg acc, typename V::Reg b, typename V::Reg w,
                           const int16_t*) {
  return V::madd(acc, b, w);
}
template <class V>
inline typename V::Reg dot(typename V::Reg acc, typename V::Reg b, typename V::Reg w,
                           const uint8_t*) {
  return V::madd_quad(acc, b, w);
}

template <class V>
inline typename V::Reg load_lanes(const int32_t* p, int lanes) {
  if (lanes <= 0) return V::zero();
  return lanes >= V::kLanes ? V::load_out(p) : V::load_masked(p, lanes);
}

template <class V>
inline void store_lanes(int32_t* p, typename V::Reg v, int lanes) {
  if (lanes <= 0) return;
  if (lanes >= V::kLanes) {
    V::store_out(p, v);
  } else {
    V::store_masked(p, v, lanes);
  }
}

// Accumulator registers of a pixel block: fewer when S groups are summed in
// 16 bits first (their products and partial sums need registers too).
template <class V, int S>
constexpr int accumulators() {
  if constexpr (S > 1) {
    return V::kSumAccumulators;
  } else {
    return V::kAccumulators;
  }
}

// Whether the variant V applies a job's fold in its registers.
template <class V, class Value, class Weight>
inline bool folds(const BasicJob<Value, Weight>& job) {
  if constexpr (V::kFolds) {
    return job.fold != nullptr;
  } else {
    return false;
  }
}

// The fold of a pixel block's sums, written as final values: `at` is the
// result element of pixel 0 and filter f, pixels filter_count apart. Each
// table vector is loaded once for the block's pixels.
template <class V, int NP, int NV, class Value, class Weight>
inline void fold_block(const BasicJob<Value, Weight>& job, typename V::Reg (&acc)[NP][NV], int32_t f,
                       int64_t at, int lanes_left) {
  const lumeq::ops::pair_conv::Fold fold = *job.fold;  // a copy: the stores cannot change it
  const int64_t pixel = job.filter_count;
#pragma GCC unroll 16
  for (int v = 0; v < NV; ++v) {
    const int32_t c = f + v * V::kLanes;
    const typename V::Reg lo = V::load_out(fold.lo + c), hi = V::load_out(fold.hi + c);
    const typename V::Reg add = V::load_out(fold.add + c), shift = V::load_out(fold.shift + c);
#pragma GCC unroll 16
    for (int p = 0; p < NP; ++p) {
      const typename V::Reg y = V::shift_right(V::add(V::min(V::max(acc[p][v], lo), hi), add), shift);
      V::store_narrow(fold.out, fold.out_bytes, at + p * pixel + v * V::kLanes, y, lanes_left - v * V::kLanes);
    }
  }
}

// `filters` and `bias` point at the block's first filter, f; `at` is the
// result element of its first pixel and filter (for a fold). With S > 1
// (byte quads on AVX2 only), the 16-bit pair sums of S consecutive groups
// are added in 16 bits before being widened: the caller guarantees they
// cannot wrap.
// The loops over the accumulators are unrolled whatever their size, and the
// job's fields they use read once: a loop left rolled indexes the
// accumulators, and a field read after a store through `out` must be read
// again; either way the accumulators then live in memory, which on a small
// kernel (an input convolution's three groups a column) costs as much as
// the products.
template <class V, int NP, int NV, int S, class Value, class Weight>
inline void pixel_block(const BasicJob<Value, Weight>& job, const Value* origin,
                        int64_t pixel_stride, const Weight* filters, const int32_t* bias,
                        int32_t* out, int lanes_left, int32_t f, int64_t at) {
  constexpr int G = BasicJob<Value, Weight>::kGroup;
  const int64_t pixel = job.filter_count;
  typename V::Reg acc[NP][NV];
  if (job.accumulate) {
#pragma GCC unroll 16
    for (int p = 0; p < NP; ++p) {
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) acc[p][v] = load_lanes<V>(out + p * pixel + v * V::kLanes, lanes_left - v * V::kLanes);
    }
  } else {
    typename V::Reg start[NV];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) start[v] = bias != nullptr ? V::load_out(bias + v * V::kLanes) : V::zero();
#pragma GCC unroll 16
    for (int p = 0; p < NP; ++p) {
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) acc[p][v] = start[v];
    }
  }
  const int32_t groups = job.groups_per_column;
  const int32_t summed = groups / S * S;
  const int64_t filter_row = int64_t{job.filters_padded} * G;
  for (int32_t kx = 0; kx < job.kernel_x; ++kx) {
    const Value* column = origin + kx * job.column_stride;
    const Weight* w = filters + int64_t{kx} * groups * filter_row;
    int32_t j = 0;
    if constexpr (S > 1) {
      for (; j < summed; j += S, w += S * filter_row) {
        for (int p = 0; p < NP; ++p) {
          typename V::Reg b[S];
          for (int s = 0; s < S; ++s) {
            b[s] = V::broadcast(load_group(column + p * pixel_stride + G * (j + s)));
          }
          for (int v = 0; v < NV; ++v) {
            typename V::Reg sum = V::maddubs(b[0], V::load(w + v * G * V::kLanes));
            for (int s = 1; s < S; ++s) {
              sum = V::add16(sum, V::maddubs(b[s], V::load(w + s * filter_row + v * G * V::kLanes)));
            }
            acc[p][v] = V::widen_add(acc[p][v], sum);
          }
        }
      }
    }
    for (; j < groups; ++j, w += filter_row) {
      typename V::Reg wv[NV];
      for (int v = 0; v < NV; ++v) wv[v] = V::load(w + v * G * V::kLanes);
      for (int p = 0; p < NP; ++p) {
        const typename V::Reg b = V::broadcast(load_group(column + p * pixel_stride + G * j));
        for (int v = 0; v < NV; ++v) acc[p][v] = dot<V>(acc[p][v], b, wv[v], column);
      }
    }
  }
  if constexpr (V::kFolds) {
    if (job.fold != nullptr) {
      fold_block<V>(job, acc, f, at, lanes_left);
      return;
    }
  }
#pragma GCC unroll 16
  for (int p = 0; p < NP; ++p) {
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) store_lanes<V>(out + p * pixel + v * V::kLanes, acc[p][v], lanes_left - v * V::kLanes);
  }
}

template <class V, int NV, int NP, int S, class Value, class Weight>
inline void pixel_tail(const BasicJob<Value, Weight>& job, const Value* origin,
                       int64_t pixel_stride, const Weight* filters, const int32_t* bias,
                       int32_t* out, int lanes_left, int32_t f, int64_t at, int count) {
  if constexpr (NP > 1) {
    if (count < NP) {
      pixel_tail<V, NV, NP - 1, S>(job, origin, pixel_stride, filters, bias, out, lanes_left, f,
                                   at, count);
      return;
    }
  }
  pixel_block<V, NP, NV, S>(job, origin, pixel_stride, filters, bias, out, lanes_left, f, at);
}

// The filters [first_filter, last_filter) of output column ox, written to
// out_column.
template <class V, int NV, int S, class Value, class Weight>
void column_filter_blocks(const BasicJob<Value, Weight>& job, int32_t ox, int32_t* out_column,
                          int32_t first_filter, int32_t last_filter) {
  constexpr int kPixels = accumulators<V, S>() / NV;
  constexpr int G = BasicJob<Value, Weight>::kGroup;
  const int64_t pixel_stride = int64_t{job.step_y} * job.channels;
  const Value* column = job.image + int64_t{job.step_x} * ox * job.column_stride;
  for (int32_t f = first_filter; f < last_filter; f += NV * V::kLanes) {
    const Weight* filters = job.filters + int64_t{f} * G;
    const int32_t* bias = job.bias != nullptr ? job.bias + f : nullptr;
    const int lanes_left = job.filter_count - f;
    int32_t oy = 0;
    // The result element of (ox, oy, f), for a fold.
    const auto at = [&](int32_t oy) { return (int64_t{ox} * job.out_height + oy) * job.filter_count + f; };
    for (; oy + kPixels <= job.out_height; oy += kPixels) {
      pixel_block<V, kPixels, NV, S>(job, column + oy * pixel_stride, pixel_stride, filters, bias,
                                     out_column + int64_t{oy} * job.filter_count + f, lanes_left, f,
                                     at(oy));
    }
    if constexpr (kPixels > 1) {
      if (oy < job.out_height) {
        pixel_tail<V, NV, kPixels - 1, S>(job, column + oy * pixel_stride, pixel_stride, filters,
                                          bias, out_column + int64_t{oy} * job.filter_count + f,
                                          lanes_left, f, at(oy), job.out_height - oy);
      }
    }
  }
}

// The filters beyond the blocks of four vectors, in one block of as many
// vectors as they need (never reading past the filters rounded up to a
// vector).
template <class V, int S, class Value, class Weight>
void column_rest(const BasicJob<Value, Weight>& job, int32_t ox, int32_t* out_column, int32_t full) {
  const int32_t rest = job.filter_count - full;
  if (rest == 0) return;
  switch ((rest + V::kLanes - 1) / V::kLanes) {
    case 1: column_filter_blocks<V, 1, S>(job, ox, out_column, full, job.filter_count); break;
    case 2: column_filter_blocks<V, 2, S>(job, ox, out_column, full, job.filter_count); break;
    case 3: column_filter_blocks<V, 3, S>(job, ox, out_column, full, job.filter_count); break;
    default: column_filter_blocks<V, 4, S>(job, ox, out_column, full, job.filter_count); break;
  }
}

// Column by column, filters in blocks of four vectors then the rest; a
// finished column goes to the job's sink, if any, before the next starts,
// unless the variant folds it in its registers.
// A single output row (a deep layer on a tiny image) shares no weight load
// between pixels: blocks of eight vectors there keep twice the sums in
// flight while the weights stream past once, where registers allow.
template <class V, int S = 1, class Value, class Weight>
void run_all(const BasicJob<Value, Weight>& job) {
  constexpr bool kWideBlocks = V::kAccumulators >= 16 && S == 1;
  const int32_t wide = kWideBlocks && job.out_height == 1 ? job.filter_count / (8 * V::kLanes) * (8 * V::kLanes) : 0;
  const int32_t block = 4 * V::kLanes;
  const int32_t full = wide + (job.filter_count - wide) / block * block;
  const int64_t column_size = int64_t{job.out_height} * job.filter_count;
  for (int32_t ox = 0; ox < job.out_width; ++ox) {
    int32_t* out_column = job.sink != nullptr ? job.out : job.out + ox * column_size;
    if constexpr (kWideBlocks) {
      if (wide > 0) column_filter_blocks<V, 8, S>(job, ox, out_column, 0, wide);
    }
    if (full > wide) column_filter_blocks<V, 4, S>(job, ox, out_column, wide, full);
    column_rest<V, S>(job, ox, out_column, full);
    if (job.sink != nullptr && !folds<V>(job)) job.sink->take(ox, out_column);
  }
}

}  // namespace
