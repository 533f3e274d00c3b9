// Body of the depthwise gather, instantiated per instruction set (see
// pair_conv_impl.h for why everything here is TU-local). Per output position,
// each block of channels accumulates every tap in one register and is stored
// once; remaining channels go one by one. Every output element is written.
//
// When every input fits 16 bits, a product is one multiply-add of 16-bit
// halves: the input lane holds x sign-extended, the weight lane w in its low
// half and zero in its high half (job.weights_low), so the pair sum is x * w.
// That is one instruction where a full 32-bit multiply takes two. int32
// inputs take that form until a column is found beyond 16 bits; the whole
// job then runs again with full products.
//
// int32 inputs whose values all lie in [0, 255] are narrowed to bytes, a band
// of columns at a time (which also finds out, and finds inputs of zeros
// only): the byte form reads a quarter of the memory, which decides the
// speed of a depthwise convolution.
//
// Variants with a dot product of four bytes (vpdpbusd) take byte inputs at
// stride 1, uint8 or int32 found within [0, 255], through a quad image instead
// (quad_image): the taps of a kernel column sit in the bytes of one lane,
// so a 3x3 kernel takes three dot products per output where it took nine
// multiply-adds, and along a row of outputs each image column is loaded once
// for the three outputs that read it. The image is built a band of output
// columns at a time and read while it is still in the second-level cache.
//
// With a sink, each finished column goes to it before the next one starts;
// a run restarted with full products hands its columns again, the sink
// overwrites what it wrote.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "engine/ops/pair_conv.h"
#include "engine/ops/scratch.h"

namespace {

using lumeq::ops::pair_conv::DepthwiseJob;
using lumeq::ops::pair_conv::Fold;

inline int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }
inline int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

// How a lane forms the products of its taps: one tap in a full 32-bit
// multiply (words), one tap in 16-bit halves (halves), or four neighbouring
// taps of unsigned bytes against four signed byte weights in one dot product
// (quads: the input is then a quad image, see quad_image).
enum class Products { words, halves, quads };

template <class V, Products P>
inline typename V::Reg multiply_add(typename V::Reg acc, typename V::Reg x, typename V::Reg w) {
  static_assert(P != Products::quads, "quad images take quad_row_blocks");
  if constexpr (P == Products::words) {
    return V::mul_add(acc, x, w);
  } else {
    return V::madd_halves(acc, x, w);
  }
}

// The same product for one channel, modulo 2^32.
template <Products P, class T>
inline uint32_t lane_product(T x, int32_t w) {
  if constexpr (P == Products::quads) {
    uint32_t sum = 0;
    for (int j = 0; j < 4; ++j) {
      const uint32_t byte = (static_cast<uint32_t>(x) >> (8 * j)) & 0xFFu;
      sum += byte * static_cast<uint32_t>(int32_t{static_cast<int8_t>(w >> (8 * j))});
    }
    return sum;
  } else {
    // The weights of halves hold w in their low half.
    const int32_t weight = P == Products::halves ? int32_t{static_cast<int16_t>(w)} : w;
    return static_cast<uint32_t>(static_cast<int32_t>(x)) * static_cast<uint32_t>(weight);
  }
}

// Where the sums of outputs go: int32 values at `out`; or, with a fold,
// folded into the fold's result from element `at` on, channel `c` first.
struct Target {
  int32_t* out;
  const Fold* fold;
  int64_t at;
  int64_t c;
  // The target `elements` further on, `channels` of them channels.
  Target plus(int64_t elements, int64_t channels) const {
    return {out + elements, fold, at + elements, c + channels};
  }
};

// The fold of one sum x of channel c, written as result element `at`.
inline void fold_one(const Fold& f, int64_t c, int64_t at, int32_t x) {
  x = x > f.lo[c] ? x : f.lo[c];
  x = x < f.hi[c] ? x : f.hi[c];
  const int32_t y = (x + f.add[c]) >> f.shift[c];
  switch (f.out_bytes) {
    case 1: static_cast<uint8_t*>(f.out)[at] = static_cast<uint8_t>(y); break;
    case 2: static_cast<int16_t*>(f.out)[at] = static_cast<int16_t>(y); break;
    default: static_cast<int32_t*>(f.out)[at] = y; break;
  }
}

// `positions` outputs of C channels whose sums are zero.
inline void zero_sums(const Target& t, int64_t positions, int64_t C) {
  if (t.fold == nullptr) {
    std::memset(t.out, 0, sizeof(int32_t) * positions * C);
    return;
  }
  for (int64_t i = 0; i < positions * C; ++i) fold_one(*t.fold, t.c + i % C, t.at + i, 0);
}

// The fold the variant V applies in its registers: the job's, or none.
template <class V>
inline const Fold* fold_of(const DepthwiseJob& job) {
  return V::kFolds ? job.fold : nullptr;
}

// The sums `acc` of NB blocks of channels from channel c0 of the target
// `out`, for NP outputs `pixel` elements apart.
template <class V, bool Folding, int NB, int NP>
__attribute__((always_inline)) inline void store_sums(const typename V::Reg (&acc)[NP][NB], const Target& out,
                                                      int64_t c0, int64_t pixel) {
  if constexpr (Folding) {
    // Copied out of the fold: its stores could otherwise change them.
    const Fold f = *out.fold;
    const int64_t at = out.at + c0;
    // Unrolled whatever the size of the stores: a loop left rolled indexes
    // the accumulators, which then live in memory.
#pragma GCC unroll 16
    for (int b = 0; b < NB; ++b) {
      const int64_t c = out.c + c0 + b * V::kLanes;
      const typename V::Reg lo = V::load_out(f.lo + c), hi = V::load_out(f.hi + c);
      const typename V::Reg add = V::load_out(f.add + c), shift = V::load_out(f.shift + c);
#pragma GCC unroll 16
      for (int p = 0; p < NP; ++p) {
        const typename V::Reg y = V::shift_right(V::add(V::min(V::max(acc[p][b], lo), hi), add), shift);
        V::store_narrow(f.out, f.out_bytes, at + p * pixel + b * V::kLanes, y, V::kLanes);
      }
    }
  } else {
    int32_t* o = out.out + c0;
    for (int p = 0; p < NP; ++p)
      for (int b = 0; b < NB; ++b) V::store_out(o + p * pixel + b * V::kLanes, acc[p][b]);
  }
}

// NB blocks of channels starting at channel c0 of the target `out`, for NP
// outputs along y (inputs `pixel` apart, outputs C apart), over the taps
// [0, nkx) x [0, nky) whose first input and weight are `src` and `w`; KX and
// KY, when not 0, fix nkx and nky at compile time. Each weight is loaded once
// for the NP outputs. Kept out of line: its accumulators then get the
// registers to themselves. The target comes by reference and the channel
// apart: a target built per call and passed by value is written as small
// stores and read back as one wide load, which the processor cannot forward
// (a stall on every call, a fifth of a small depthwise convolution's time).
template <class V, Products P, bool Folding, int NB, int NP, int KX, int KY, class T>
__attribute__((noinline)) void channel_blocks(const T* src, const int32_t* w, int64_t nkx, int64_t nky,
                           int64_t src_column, int64_t w_column, int64_t C, int64_t pixel,
                           const Target& out, int64_t c0) {
  const int64_t kx_count = KX != 0 ? KX : nkx;
  const int64_t ky_count = KY != 0 ? KY : nky;
  typename V::Reg acc[NP][NB];
  for (int p = 0; p < NP; ++p)
    for (int b = 0; b < NB; ++b) acc[p][b] = V::zero();
  // One tap (one row of a kernel column) for the NP outputs.
  const auto tap = [&](const T* s, const int32_t* wk) __attribute__((always_inline)) {
    for (int b = 0; b < NB; ++b) {
      const typename V::Reg weight = V::load_out(wk + b * V::kLanes);
      for (int p = 0; p < NP; ++p) {
        const typename V::Reg x = V::load_input(s + p * pixel + b * V::kLanes);
        acc[p][b] = multiply_add<V, P>(acc[p][b], x, weight);
      }
    }
  };
  for (int64_t i = 0; i < kx_count; ++i, src += src_column, w += w_column) {
    const T* s = src;
    const int32_t* wk = w;
    if constexpr (V::kDepthwiseRowsRolled) {
      // Unrolled, the rows' products are summed apart before they meet the
      // accumulators, and with sixteen registers those sums go to memory.
#pragma GCC unroll 1
      for (int64_t j = 0; j < ky_count; ++j, s += C, wk += C) tap(s, wk);
    } else {
      for (int64_t j = 0; j < ky_count; ++j, s += C, wk += C) tap(s, wk);
    }
  }
  store_sums<V, Folding, NB, NP>(acc, out, c0, C);
}

// The channels of NP outputs along y that share their taps.
template <class V, Products P, bool Folding, int NP, int KX, int KY, class T>
inline void pixel_channels(const T* src, const int32_t* w, int64_t nkx, int64_t nky,
                           int64_t src_column, int64_t w_column, int64_t C, int64_t pixel,
                           const Target& o) {
  constexpr int kBlocks = V::kDepthwiseBlocks;
  const int64_t blocks_end = C / V::kLanes * V::kLanes;
  int64_t c = 0;
  for (; c + kBlocks * V::kLanes <= blocks_end; c += kBlocks * V::kLanes) {
    channel_blocks<V, P, Folding, kBlocks, NP, KX, KY>(src + c, w + c, nkx, nky, src_column, w_column,
                                                   C, pixel, o, c);
  }
  for (; c < blocks_end; c += V::kLanes) {
    channel_blocks<V, P, Folding, 1, NP, KX, KY>(src + c, w + c, nkx, nky, src_column, w_column, C,
                                             pixel, o, c);
  }
  for (; c < C; ++c) {
    for (int p = 0; p < NP; ++p) {
      uint32_t acc = 0;
      for (int64_t i = 0; i < nkx; ++i) {
        for (int64_t j = 0; j < nky; ++j) {
          acc += lane_product<P>(src[p * pixel + i * src_column + j * C + c], w[i * w_column + j * C + c]);
        }
      }
      if constexpr (Folding) {
        fold_one(*o.fold, o.c + c, o.at + p * C + c, static_cast<int32_t>(acc));
      } else {
        o.out[p * C + c] = static_cast<int32_t>(acc);
      }
    }
  }
}

// As pixel_channels, with the taps fixed at compile time for the usual
// interior case of a 3x3 kernel.
template <class V, Products P, bool Folding, int NP, class T>
inline void taps(const T* src, const int32_t* w, int64_t nkx, int64_t nky, int64_t src_column,
                 int64_t w_column, int64_t C, int64_t pixel, const Target& o) {
  if (nkx == 3 && nky == 3) {
    pixel_channels<V, P, Folding, NP, 3, 3>(src, w, nkx, nky, src_column, w_column, C, pixel, o);
  } else {
    pixel_channels<V, P, Folding, NP, 0, 0>(src, w, nkx, nky, src_column, w_column, C, pixel, o);
  }
}

// Whether every value of n lies in the int16 range.
inline bool fits_int16(const int32_t* v, int64_t n) {
  uint32_t beyond = 0;
  for (int64_t i = 0; i < n; ++i) beyond |= (static_cast<uint32_t>(v[i]) + 32768u) >> 16;
  return beyond == 0;
}
inline bool fits_int16(const uint8_t*, int64_t) { return true; }

// Returns false, its work unfinished, when halves meet an input beyond 16
// bits: input columns are checked as the windows first reach them. Folding
// tells whether the job's fold applies (fold_of): the plain path then holds
// no trace of it.
template <class V, Products P, bool Folding, class T>
bool depthwise_columns(const DepthwiseJob& job, const T* in) {
  constexpr int kRun = V::kDepthwiseRun;  // outputs along y sharing one load of each weight
  const int64_t C = job.channels;
  const int64_t src_column = int64_t{job.height} * C;
  const int64_t w_column = int64_t{job.kernel_y} * C;
  const int64_t pixel = int64_t{job.stride_y} * C;
  const int32_t* weights = P == Products::halves ? job.weights_low : job.weights;
  int64_t checked = 0;  // input columns [0, checked) fit 16 bits
  const Fold* fold = Folding ? job.fold : nullptr;
  const bool take = job.sink != nullptr && !Folding;  // columns go to the sink
  // Taps of output row oy that meet the input: [ky0, ky0 + nky).
  auto rows = [&](int64_t oy, int64_t* y0, int64_t* ky0) {
    *y0 = int64_t{job.stride_y} * oy - job.pad_y;
    *ky0 = max64(0, -*y0);
    return min64(job.kernel_y, job.height - *y0) - *ky0;
  };
  for (int32_t ox = 0; ox < job.out_width; ++ox) {
    const int64_t x0 = int64_t{job.stride_x} * ox - job.pad_x;
    const int64_t kx0 = max64(0, -x0);
    const int64_t nkx = min64(job.kernel_x, job.width - x0) - kx0;
    int32_t* column = job.sink != nullptr ? job.out : job.out + int64_t{ox} * job.out_height * C;
    const Target target{column, fold, (int64_t{job.first_ox} + ox) * job.out_height * C, 0};
    if (nkx <= 0) {  // no tap meets the input
      zero_sums(target, job.out_height, C);
      if (take) job.sink->take(job.first_ox + ox, column);
      continue;
    }
    if (P == Products::halves) {
      for (; checked < x0 + kx0 + nkx; ++checked) {
        if (!fits_int16(in + checked * src_column, src_column)) return false;
      }
    }
    const T* in_column = in + (x0 + kx0) * src_column;
    const int32_t* w_first = weights + kx0 * w_column;
    for (int64_t oy = 0; oy < job.out_height;) {
      int64_t y0, ky0;
      const int64_t nky = rows(oy, &y0, &ky0);
      // A run of kRun (else kRun / 2) outputs whose taps all meet the input
      // in the same way.
      const auto uniform = [&](int64_t n) {
        int64_t y_last, ky_last;
        return oy + n <= job.out_height && rows(oy + n - 1, &y_last, &ky_last) == nky &&
               ky_last == ky0 && nky > 0;
      };
      if (uniform(kRun)) {
        taps<V, P, Folding, kRun>(in_column + (y0 + ky0) * C, w_first + ky0 * C, nkx, nky, src_column,
                              w_column, C, pixel, target.plus(oy * C, 0));
        oy += kRun;
        continue;
      }
      if constexpr (kRun >= 4) {
        if (uniform(kRun / 2)) {
          taps<V, P, Folding, kRun / 2>(in_column + (y0 + ky0) * C, w_first + ky0 * C, nkx, nky,
                                    src_column, w_column, C, pixel, target.plus(oy * C, 0));
          oy += kRun / 2;
          continue;
        }
      }
      if (nky > 0) {
        taps<V, P, Folding, 1>(in_column + (y0 + ky0) * C, w_first + ky0 * C, nkx, nky, src_column,
                           w_column, C, pixel, target.plus(oy * C, 0));
      } else {
        zero_sums(target.plus(oy * C, 0), 1, C);
      }
      ++oy;
    }
    if (take) job.sink->take(job.first_ox + ox, column);
  }
  return true;
}

template <class V, Products P, class T>
bool depthwise_body(const DepthwiseJob& job, const T* in) {
  if (fold_of<V>(job) != nullptr) {
    if constexpr (V::kFolds) return depthwise_columns<V, P, true>(job, in);
  }
  return depthwise_columns<V, P, false>(job, in);
}

// One lane of the quad image: the tail of channels beyond the vectors.
struct OneLane {
  using Reg = uint32_t;
  static Reg zero() { return 0; }
  static Reg load_input(const uint8_t* p) { return *p; }
  static Reg load_input(const int32_t* p) { return static_cast<uint32_t>(*p); }
  static Reg shift_left(Reg v, int bits) { return v << bits; }
  static Reg bit_or(Reg a, Reg b) { return a | b; }
  static Reg max_unsigned(Reg a, Reg b) { return a > b ? a : b; }
  static void store_out(int32_t* p, Reg v) { *p = static_cast<int32_t>(v); }
};

// The lanes of the quad image (see quad_image) that start at channel c of
// the input column `in`, written to the image column `out`. Returns the
// largest input value read, taken unsigned (negatives are large). Walking
// the rows up, a lane keeps the taps it shares with the row below: the lane
// of row r + 1 moved up by one byte holds bytes 1 to 3 of row r, and only
// byte 0 is loaded. The walk starts three rows below the last output row,
// where the first lanes fill.
template <class L, class T>
typename L::Reg quad_lanes(const T* in, const DepthwiseJob& job, int64_t c, int32_t* out) {
  const int64_t C = job.channels;
  typename L::Reg largest = L::zero();
  typename L::Reg q = L::zero();
  for (int64_t r = int64_t{job.out_height} + 2; r >= 0; --r) {
    const int64_t y = r - job.pad_y;  // the input row of byte 0
    typename L::Reg v = L::zero();
    if (y >= 0 && y < job.height) {
      v = L::load_input(in + y * C + c);
      largest = L::max_unsigned(largest, v);
    }
    q = L::bit_or(L::shift_left(q, 8), v);
    if (r < job.out_height) L::store_out(out + r * C + c, q);
  }
  return largest;
}

// What narrowing found: some value outside [0, 255] (the bytes are then
// unfinished), values within it, or zeros only.
enum class Narrowed { outside, bytes, zeros };

// The quad image of `columns` input columns from column x_first of `in`
// (each height x channels, RowMajor; columns outside the input are
// padding) for the output rows of `job` at stride 1: (columns, out_height,
// channels) lanes, lane (i, r, c) holding in byte j the input at
// (x_first + i, r - pad_y + j, c), zero outside the input. An output's taps
// of one kernel column (kernel_y <= 4) are then the bytes of one lane, and
// one dot product of four bytes with the column's quad weights takes them
// where each tap took a multiply-add. The image is right only for inputs in
// [0, 255]: the result tells whether they were.
template <class V, class T>
Narrowed quad_image(const T* in, int64_t x_first, int64_t columns, const DepthwiseJob& job, int32_t* image) {
  const int64_t C = job.channels;
  const int64_t blocks_end = C / V::kLanes * V::kLanes;
  typename V::Reg largest = V::zero();
  uint32_t tail_largest = 0;
  for (int64_t i = 0; i < columns; ++i) {
    const int64_t x = x_first + i;
    int32_t* out = image + i * job.out_height * C;
    if (x < 0 || x >= job.width) {  // a column of the padding
      std::memset(out, 0, sizeof(int32_t) * job.out_height * C);
      continue;
    }
    const T* column = in + x * job.height * C;
    int64_t c = 0;
    for (; c < blocks_end; c += V::kLanes) {
      largest = V::max_unsigned(largest, quad_lanes<V>(column, job, c, out));
    }
    for (; c < C; ++c) {
      tail_largest = OneLane::max_unsigned(tail_largest, quad_lanes<OneLane>(column, job, c, out));
    }
    if (!V::all_at_most(largest, 255) || tail_largest > 255) return Narrowed::outside;
  }
  return V::all_at_most(largest, 0) && tail_largest == 0 ? Narrowed::zeros : Narrowed::bytes;
}

// The weights of each kernel column as quads: byte ky of lane (kx, c) holds
// weights[kx][ky][c], bytes from kernel_y on are zero. Made for each call
// (a few thousand values at most), channels innermost, where they vectorise.
inline void quad_weights(const DepthwiseJob& job, uint32_t* quads) {
  const int64_t C = job.channels;
  std::memset(quads, 0, sizeof(uint32_t) * job.kernel_x * C);
  for (int64_t kx = 0; kx < job.kernel_x; ++kx) {
    for (int64_t ky = 0; ky < job.kernel_y; ++ky) {
      const int32_t* w = job.weights + (kx * job.kernel_y + ky) * C;
      uint32_t* q = quads + kx * C;
      for (int64_t c = 0; c < C; ++c) q[c] |= (static_cast<uint32_t>(w[c]) & 0xFFu) << (8 * ky);
    }
  }
}

// The job that convolves the quad image of `columns` padded input columns
// read by `part`'s outputs, the first one's window starting at the first
// column: its rows are the output rows, its kernel one row of quads.
inline DepthwiseJob quad_job(const DepthwiseJob& part, int64_t columns, const int32_t* image,
                             const int32_t* quads) {
  DepthwiseJob q = part;
  q.bytes = nullptr;
  q.words = image;
  q.width = static_cast<int32_t>(columns);
  q.pad_x = 0;
  q.height = part.out_height;
  q.kernel_y = 1;
  q.stride_y = 1;
  q.pad_y = 0;
  q.weights = quads;
  q.weights_low = nullptr;
  return q;
}

// Whether the variant V convolves through quad images: where that was
// measured faster. It needs a dot product of four bytes; kernel columns that
// fill most of a lane; a vector of channels at least (channels beyond the
// vectors go one by one, where a quad costs four products for three taps);
// stride 1 (at stride 2 an image lane serves a quarter of the outputs, and
// building the image costs what the dot products save); three kernel
// columns, whose outputs along a row share their loads (quad_rows); and no
// column sink, which wants whole columns in turn, unless the variant folds
// the post-processing itself.
template <class V>
bool takes_quads(const DepthwiseJob& job) {
  if constexpr (V::kQuadTaps) {
    return job.kernel_x == 3 && job.kernel_y >= 3 && job.kernel_y <= 4 && job.channels >= V::kLanes &&
           job.stride_x == 1 && job.stride_y == 1 && (job.sink == nullptr || fold_of<V>(job) != nullptr);
  }
  return false;
}

// The low bytes of n values into `bytes`, stopping as soon as a stretch
// holds a value outside [0, 255]. Vectors go four at a time through
// saturating packs, whose bytes are right for every value in range.
template <class V>
Narrowed narrow_to_bytes(const int32_t* in, int64_t n, uint8_t* bytes) {
  constexpr int64_t kStep = 4 * V::kLanes;
  constexpr int64_t kStretch = 16 * kStep;  // values between two checks
  const int64_t whole = n / kStep * kStep;
  bool nonzero = false;
  for (int64_t i = 0; i < whole;) {
    const int64_t end = min64(whole, i + kStretch);
    typename V::Reg largest = V::zero();  // taken unsigned: negatives are large
    for (; i < end; i += kStep) {
      const typename V::Reg a = V::load_out(in + i), b = V::load_out(in + i + V::kLanes),
                            c = V::load_out(in + i + 2 * V::kLanes),
                            d = V::load_out(in + i + 3 * V::kLanes);
      largest = V::max_unsigned(V::max_unsigned(largest, a),
                                V::max_unsigned(V::max_unsigned(b, c), d));
      V::store_bytes(bytes + i, a, b, c, d);
    }
    if (!V::all_at_most(largest, 255)) return Narrowed::outside;
    nonzero = nonzero || !V::all_at_most(largest, 0);
  }
  for (int64_t i = whole; i < n; ++i) {
    if (static_cast<uint32_t>(in[i]) > 255u) return Narrowed::outside;
    bytes[i] = static_cast<uint8_t>(in[i]);
    nonzero = nonzero || in[i] != 0;
  }
  return nonzero ? Narrowed::bytes : Narrowed::zeros;
}

// The part of `job` that makes output columns [o0, o1) from the input
// columns [x_lo, x_hi) it reads (input pointers left to the caller).
inline DepthwiseJob columns_of(const DepthwiseJob& job, int32_t o0, int32_t o1, int64_t x_lo,
                               int64_t x_hi) {
  DepthwiseJob part = job;
  part.width = static_cast<int32_t>(x_hi - x_lo);
  part.pad_x = static_cast<int32_t>(job.pad_x + x_lo - int64_t{job.stride_x} * o0);
  part.out_width = o1 - o0;
  if (job.sink != nullptr) {
    part.first_ox = job.first_ox + o0;
  } else {
    part.out = job.out + int64_t{o0} * job.out_height * job.channels;
  }
  return part;
}

// The output columns of `part`, whose sums are all zero.
template <class V>
inline void zero_columns(const DepthwiseJob& part) {
  const int64_t column = int64_t{part.out_height} * part.channels;
  if (const Fold* fold = fold_of<V>(part)) {
    zero_sums(Target{nullptr, fold, part.first_ox * column, 0}, part.out_width * int64_t{part.out_height},
              part.channels);
    return;
  }
  if (part.sink == nullptr) {
    std::memset(part.out, 0, sizeof(int32_t) * part.out_width * column);
    return;
  }
  std::memset(part.out, 0, sizeof(int32_t) * column);
  for (int32_t ox = 0; ox < part.out_width; ++ox) part.sink->take(part.first_ox + ox, part.out);
}

// Input columns read by output columns [o0, o1): [*x_lo, *x_hi), empty when
// every window lies in the padding.
inline void input_columns(const DepthwiseJob& job, int32_t o0, int32_t o1, int64_t* x_lo,
                          int64_t* x_hi) {
  *x_lo = min64(job.width, max64(0, int64_t{job.stride_x} * o0 - job.pad_x));
  *x_hi = max64(*x_lo, min64(job.width, int64_t{job.stride_x} * (o1 - 1) - job.pad_x + job.kernel_x));
}

// Bytes of narrowed input a band keeps: they stay in the first-level cache
// while the band's outputs read them.
constexpr int64_t kBandBytes = 32 * 1024;

// An int32 input in bands of output columns: the input columns a band reads
// are narrowed to bytes in a small buffer, then convolved from it while they
// are still in the cache (a separate pass over the whole input would write
// the bytes out and read them back); columns the next band reads too stay.
// Returns the first output column not made: the band whose input holds a
// value outside [0, 255], or out_width.
template <class V>
int32_t depthwise_bands(const DepthwiseJob& job) {
  const int64_t column = int64_t{job.height} * job.channels;
  const int64_t fit = max64(job.kernel_x, kBandBytes / max64(column, 1));
  const int32_t band = static_cast<int32_t>(
      min64(job.out_width, (fit - job.kernel_x) / job.stride_x + 1));
  const int64_t capacity = min64(job.width, (int64_t{band} - 1) * job.stride_x + job.kernel_x);
  const lumeq::ops::Scratch<uint8_t> bytes(static_cast<size_t>(capacity * column));
  int64_t have_lo = 0, have_hi = 0;  // input columns held, from the buffer's start
  bool held_zeros = true;            // whether they are all zero
  for (int32_t o0 = 0; o0 < job.out_width; o0 += band) {
    const int32_t o1 = static_cast<int32_t>(min64(job.out_width, int64_t{o0} + band));
    int64_t x_lo, x_hi;
    input_columns(job, o0, o1, &x_lo, &x_hi);
    DepthwiseJob part = columns_of(job, o0, o1, x_lo, x_hi);
    if (x_hi == x_lo) {  // no tap meets the input
      zero_columns<V>(part);
      continue;
    }
    const int64_t kept = x_lo >= have_lo && x_lo < have_hi ? min64(have_hi, x_hi) - x_lo : 0;
    if (kept > 0 && x_lo > have_lo) {
      std::memmove(bytes.data(), bytes.data() + (x_lo - have_lo) * column,
                   static_cast<size_t>(kept * column));
    }
    const Narrowed narrowed = narrow_to_bytes<V>(job.words + (x_lo + kept) * column,
                                                 (x_hi - x_lo - kept) * column,
                                                 bytes.data() + kept * column);
    if (narrowed == Narrowed::outside) return o0;
    held_zeros = (kept == 0 || held_zeros) && narrowed == Narrowed::zeros;
    have_lo = x_lo;
    have_hi = x_hi;
    if (held_zeros) {
      zero_columns<V>(part);
    } else {
      depthwise_body<V, Products::halves>(part, bytes.data());
    }
  }
  return job.out_width;
}


// NP outputs along x in one output row of a quad image, NB blocks of
// channels from channel c0 of the target `out` (outputs `out_pixel` apart):
// output p reads the image columns p + kx, kx < KX, from `src` on. Along
// x, neighbouring outputs share columns: each is loaded once for all the
// outputs that read it, where outputs along y have lanes of their own.
template <class V, bool Folding, int NB, int NP, int KX>
__attribute__((noinline)) void quad_row_blocks(const int32_t* src, const int32_t* w, int64_t image_column,
                                               int64_t C, int64_t out_pixel, const Target& out, int64_t c0) {
  typename V::Reg acc[NP][NB];
  typename V::Reg weight[KX][NB];
  for (int p = 0; p < NP; ++p)
    for (int b = 0; b < NB; ++b) acc[p][b] = V::zero();
  for (int kx = 0; kx < KX; ++kx)
    for (int b = 0; b < NB; ++b) weight[kx][b] = V::load_out(w + kx * C + b * V::kLanes);
#pragma GCC unroll 32
  for (int j = 0; j < NP - 1 + KX; ++j) {
#pragma GCC unroll 4
    for (int b = 0; b < NB; ++b) {
      const typename V::Reg x = V::load_input(src + j * image_column + b * V::kLanes);
#pragma GCC unroll 16
      for (int p = 0; p < NP; ++p) {
        const int kx = j - p;
        if (kx >= 0 && kx < KX) acc[p][b] = V::madd_quads(acc[p][b], x, weight[kx][b]);
      }
    }
  }
  store_sums<V, Folding, NB, NP>(acc, out, c0, out_pixel);
}

// The channels of NP outputs along x of one output row (quad_row_blocks).
template <class V, bool Folding, int NP, int KX>
void quad_row_channels(const int32_t* src, const int32_t* w, int64_t image_column, int64_t C,
                       int64_t out_pixel, const Target& o) {
  constexpr int kBlocks = V::kDepthwiseBlocks;
  const int64_t blocks_end = C / V::kLanes * V::kLanes;
  int64_t c = 0;
  for (; c + kBlocks * V::kLanes <= blocks_end; c += kBlocks * V::kLanes) {
    quad_row_blocks<V, Folding, kBlocks, NP, KX>(src + c, w + c, image_column, C, out_pixel, o, c);
  }
  for (; c < blocks_end; c += V::kLanes) {
    quad_row_blocks<V, Folding, 1, NP, KX>(src + c, w + c, image_column, C, out_pixel, o, c);
  }
  for (; c < C; ++c) {
    for (int p = 0; p < NP; ++p) {
      uint32_t acc = 0;
      for (int kx = 0; kx < KX; ++kx) {
        acc += lane_product<Products::quads>(src[(p + kx) * image_column + c], w[kx * C + c]);
      }
      if constexpr (Folding) {
        fold_one(*o.fold, o.c + c, o.at + p * out_pixel + c, static_cast<int32_t>(acc));
      } else {
        o.out[p * out_pixel + c] = static_cast<int32_t>(acc);
      }
    }
  }
}

// The outputs of a quad job (quad_job) row by row, in runs along x.
// Outputs along x in one run of quad_rows.
constexpr int kQuadRun = 8;

template <class V, bool Folding, int KX>
void quad_rows(const DepthwiseJob& q) {
  constexpr int kRun = kQuadRun;
  const int64_t C = q.channels;
  const int64_t image_column = int64_t{q.height} * C;
  const int64_t out_pixel = int64_t{q.out_height} * C;  // between outputs along x
  const Target base{q.out, Folding ? q.fold : nullptr, int64_t{q.first_ox} * out_pixel, 0};
  for (int64_t oy = 0; oy < q.out_height; ++oy) {
    const auto run = [&](int64_t ox, auto outputs) {
      constexpr int kOutputs = decltype(outputs)::value;
      quad_row_channels<V, Folding, kOutputs, KX>(q.words + ox * image_column + oy * C, q.weights,
                                                      image_column, C, out_pixel,
                                                      base.plus(ox * out_pixel + oy * C, 0));
    };
    int64_t ox = 0;
    for (; ox + kRun <= q.out_width; ox += kRun) run(ox, std::integral_constant<int, kRun>{});
    for (; ox + kRun / 2 <= q.out_width; ox += kRun / 2) run(ox, std::integral_constant<int, kRun / 2>{});
    for (; ox < q.out_width; ++ox) run(ox, std::integral_constant<int, 1>{});
  }
}

template <class V>
void quad_convolve(const DepthwiseJob& q) {
  if constexpr (V::kFolds) {
    if (fold_of<V>(q) != nullptr) {
      quad_rows<V, true, 3>(q);
      return;
    }
  }
  quad_rows<V, false, 3>(q);
}

// Bytes of quad image a band builds: it stays in the second-level cache
// while the band's outputs read it.
constexpr int64_t kImageBytes = 256 * 1024;

// Input in bands of output columns through quad images: the padded input
// columns a band reads become its image (int32 inputs are found within
// [0, 255] on the way), read by the band's outputs while it is still in the
// cache. Returns the first output column not made: the band whose int32
// input holds a value outside [0, 255], or out_width.
template <class V, class T>
int32_t quad_bands(const DepthwiseJob& job, const T* in) {
  const int64_t image_column = int64_t{job.out_height} * job.channels;
  const int64_t fit = max64(job.kernel_x, kImageBytes / int64_t{sizeof(int32_t)} / max64(image_column, 1));
  // Whole runs of quad_rows where a band holds more than one.
  const int64_t most = (fit - job.kernel_x) / job.stride_x + 1;
  const int64_t whole_runs = most > kQuadRun ? most / kQuadRun * kQuadRun : most;
  const int32_t band = static_cast<int32_t>(min64(job.out_width, whole_runs));
  const int64_t capacity = (int64_t{band} - 1) * job.stride_x + job.kernel_x;
  const lumeq::ops::Scratch<int32_t> image(static_cast<size_t>(capacity * image_column));
  const lumeq::ops::Scratch<uint32_t> quads(static_cast<size_t>(int64_t{job.kernel_x} * job.channels));
  quad_weights(job, quads.data());
  for (int32_t o0 = 0; o0 < job.out_width; o0 += band) {
    const int32_t o1 = static_cast<int32_t>(min64(job.out_width, int64_t{o0} + band));
    int64_t x_lo, x_hi;
    input_columns(job, o0, o1, &x_lo, &x_hi);
    const DepthwiseJob part = columns_of(job, o0, o1, x_lo, x_hi);
    // The padded columns the band reads: [first, first + columns).
    const int64_t first = int64_t{job.stride_x} * o0 - job.pad_x;
    const int64_t columns = int64_t{job.stride_x} * (o1 - 1 - o0) + job.kernel_x;
    const Narrowed found =
        x_hi == x_lo ? Narrowed::zeros : quad_image<V>(in, first, columns, job, image.data());
    if (found == Narrowed::outside) return o0;
    if (found == Narrowed::zeros) {  // also when no tap meets the input
      zero_columns<V>(part);
      continue;
    }
    quad_convolve<V>(quad_job(part, columns, image.data(), reinterpret_cast<const int32_t*>(quads.data())));
  }
  return job.out_width;
}

template <class V>
void depthwise_all(const DepthwiseJob& job) {
  // Output columns [0, done) are made from bytes.
  int32_t done = 0;
  if (takes_quads<V>(job)) {
    if constexpr (V::kQuadTaps) {
      done = job.bytes != nullptr ? quad_bands<V>(job, job.bytes) : quad_bands<V>(job, job.words);
    }
  } else if (job.bytes != nullptr) {
    depthwise_body<V, Products::halves>(job, job.bytes);
    return;
  } else {
    done = depthwise_bands<V>(job);
  }
  if (done == job.out_width) return;
  int64_t x_lo, x_hi;
  input_columns(job, done, job.out_width, &x_lo, &x_hi);
  DepthwiseJob rest = columns_of(job, done, job.out_width, x_lo, x_hi);
  rest.words = job.words + x_lo * job.height * job.channels;
  if (!depthwise_body<V, Products::halves>(rest, rest.words)) {
    depthwise_body<V, Products::words>(rest, rest.words);
  }
}

}  // namespace
