// The inner engine of the gather convolutions: int16 image pairs times int16
// filter pairs, accumulated in wrapping 32-bit lanes, vectorised for the
// widest instruction set the processor offers. Internal header.
#pragma once

#include <cstdint>

namespace lumeq {
namespace ops {
namespace pair_conv {

// Where a kernel hands its finished output columns when the caller
// post-processes them as they come: the column's accumulators are then still
// in the first-level cache, and the whole int32 result never goes to memory.
class ColumnSink {
 public:
  // `column` holds output column ox: (out_height, channels) values,
  // RowMajor. Called once per column, in order of ox.
  virtual void take(int32_t ox, const int32_t* column) const = 0;

 protected:
  ~ColumnSink() = default;
};

// A convolution's post-processing where it folds into
//   y = (clamp(x, lo[f], hi[f]) + add[f]) >> shift[f]     (lo <= hi)
// for the variants that apply it to their sums in registers (AVX-512): they
// write y, as values of `out_bytes` bytes (1, 2 or 4; y fits them), to the
// element (ox, oy, f) of the whole RowMajor result `out`, and neither write
// the job's own `out` nor call its sink. The tables hold filters_padded
// values at least.
struct Fold {
  const int32_t* lo;
  const int32_t* hi;
  const int32_t* add;
  const int32_t* shift;
  void* out;
  int out_bytes;
};

// out[ox][oy][f] = start + sum over kx < kernel_x and j < groups_per_column of
//   sum over i < G of image[col + G*j + i] * filters[kx][j][f][i]
// with col = (step_x*ox + kx) * column_stride + step_y*oy*channels, summed
// modulo 2^32, where start is out[ox][oy][f] if accumulate, else bias[f], or
// zero without a bias. G values make 4 bytes: pairs of int16 (Job), or
// quads of uint8 image values times int8 weights (QuadJob).
template <class Value, class Weight>
struct BasicJob {
  static constexpr int kGroup = 4 / sizeof(Value);
  const Value* image;
  int64_t column_stride;     // image elements between two image columns (even)
  int32_t step_x;            // image columns between two output columns
  int32_t step_y;            // image rows between two output rows
  int32_t channels;          // image elements per row position (pairs: step_y * channels even)
  int32_t kernel_x;
  int32_t groups_per_column; // kernel_y * channels / G, rounded up
  const Weight* filters;     // [kernel_x][groups_per_column][filters_padded][G]
  int32_t filters_padded;    // a multiple of 16, zero beyond filter_count
  int32_t filter_count;
  int32_t out_width;
  int32_t out_height;
  int32_t* out;              // (out_width, out_height, filter_count), RowMajor
  // Null, or where each column goes: `out` then holds one column, rewritten
  // for each ox (accumulate is then false).
  const ColumnSink* sink = nullptr;
  // Null, or the same post-processing as the sink's, folded: the variants
  // that can apply it do so instead of using the sink.
  const Fold* fold = nullptr;
  bool accumulate;
  const int32_t* bias;       // filters_padded values, or null
  // Quads whose AVX2 pair sums may be added in 16 bits before widening: 1,
  // 2, 4 or 8, when S * 2 * 128 * (largest image value) < 2^15.
  int32_t sum_groups;
};
// The image may be read up to G - 1 elements past the last window: it must
// hold them (their weights are zero).
using Job = BasicJob<int16_t, int16_t>;
using QuadJob = BasicJob<uint8_t, int8_t>;

// amx is AVX-512 VNNI plus the int8 tiles, which only the byte form uses.
enum class Isa { scalar = 0, avx2 = 1, avx512_vnni = 2, amx = 3 };

// What the processor offers, as the detection reads it.
struct CpuFeatures {
  bool avx2 = false;
  bool avx512_vnni = false;  // AVX-512 F, BW and VNNI
  bool amx_int8 = false;     // int8 tiles, with the tile state granted to the process
};
CpuFeatures detect_cpu_features();

// The cap in force until set_isa_limit changes it. Measured on a processor
// with AMX, the tile kernel ran the convolutions and whole networks slower
// than the AVX-512 VNNI kernel, so it runs only when a caller raises the cap
// to Isa::amx.
constexpr Isa kDefaultIsaLimit = Isa::avx512_vnni;

// The variant run on a processor with `features` under `limit`: the widest
// it offers, lowered to the limit.
Isa choose_isa(const CpuFeatures& features, Isa limit);

// choose_isa for this processor (detected once) and the current limit.
Isa active_isa();
// Sets the cap (tests compare the variants with each other; Isa::amx lets
// the tiles run where the processor has them).
void set_isa_limit(Isa limit);
Isa isa_limit();

void run(const Job& job);
void run_scalar(const Job& job);
void run_avx2(const Job& job);
void run_avx512_vnni(const Job& job);

// Largest image value the quads of `isa` take exactly: 255, or 127 for
// AVX2, whose byte products are added in pairs in 16 bits. Callers take
// active_isa() once and run with that same variant.
int quad_value_limit(Isa isa);
// The widest sum_groups whose 16-bit sums stay exact for image values up to
// `largest`.
int32_t sum_groups_for(int largest);
void run(const QuadJob& job, Isa isa);
void run_scalar(const QuadJob& job);
void run_avx2(const QuadJob& job);
void run_avx512_vnni(const QuadJob& job);
void run_amx(const QuadJob& job);

}  // namespace pair_conv
}  // namespace ops
}  // namespace lumeq

namespace lumeq {
namespace ops {
namespace pair_conv {

// out[ox][oy][c] = sum over the taps (kx, ky) that meet the input of
//   input[stride_x*ox + kx - pad_x][stride_y*oy + ky - pad_y][c] * weights[kx][ky][c]
// modulo 2^32; input uint8 or int32, weights widened to int32.
struct DepthwiseJob {
  const uint8_t* bytes;   // the input when it is uint8, else null
  const int32_t* words;   // the input when it is int32, else null
  int32_t width, height, channels;
  const int32_t* weights;      // [kernel_x][kernel_y][channels]
  const int32_t* weights_low;  // the same, each w as (w & 0xFFFF)
  int32_t kernel_x, kernel_y;
  int32_t stride_x, stride_y;
  int32_t pad_x, pad_y;
  int32_t out_width, out_height;
  int32_t* out;  // (out_width, out_height, channels), every element written
  // Null, or where each column goes: `out` then holds one column,
  // rewritten for each ox, handed to the sink as column first_ox + ox.
  const ColumnSink* sink = nullptr;
  int32_t first_ox = 0;
  // Null, or with a sink, the same post-processing folded: the variants
  // that can apply it do so instead of using the sink (column first_ox + ox
  // of the fold's result).
  const Fold* fold = nullptr;
};

void depthwise(const DepthwiseJob& job);
void depthwise_scalar(const DepthwiseJob& job);
void depthwise_avx2(const DepthwiseJob& job);
void depthwise_avx512(const DepthwiseJob& job);

}  // namespace pair_conv
}  // namespace ops
}  // namespace lumeq
