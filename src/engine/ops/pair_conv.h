// The inner engine of the gather convolutions: int16 image pairs times int16
// filter pairs, accumulated in wrapping 32-bit lanes, vectorised for the
// widest instruction set the processor offers. Internal header.
#pragma once

#include <cstdint>

namespace lumeq {
namespace ops {
namespace pair_conv {

// out[ox][oy][f] = (out[ox][oy][f] if accumulate) + sum over kx < kernel_x and
// j < pairs_per_column of
//   image[col + 2j] * filters[kx][j][f][0] + image[col + 2j + 1] * filters[kx][j][f][1]
// with col = (step_x*ox + kx) * column_stride + step_y*oy*channels, summed
// modulo 2^32.
struct Job {
  const int16_t* image;
  int64_t column_stride;     // image elements between two image columns (even)
  int32_t step_x;            // image columns between two output columns
  int32_t step_y;            // image rows between two output rows
  int32_t channels;          // image elements per row position (step_y * channels even)
  int32_t kernel_x;
  int32_t pairs_per_column;  // kernel_y * channels / 2, rounded up
  const int16_t* filters;    // [kernel_x][pairs_per_column][filters_padded][2]
  int32_t filters_padded;    // a multiple of 16, zero beyond filter_count
  int32_t filter_count;
  int32_t out_width;
  int32_t out_height;
  int32_t* out;              // (out_width, out_height, filter_count), RowMajor
  bool accumulate;
};

enum class Isa { scalar = 0, avx2 = 1, avx512_vnni = 2 };

// The widest variant this processor runs, lowered by set_isa_limit.
Isa active_isa();
// Caps the variant used (tests compare the variants with each other).
void set_isa_limit(Isa limit);

void run(const Job& job);
void run_scalar(const Job& job);
void run_avx2(const Job& job);
void run_avx512_vnni(const Job& job);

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
  const int32_t* weights;  // [kernel_x][kernel_y][channels]
  int32_t kernel_x, kernel_y;
  int32_t stride_x, stride_y;
  int32_t pad_x, pad_y;
  int32_t out_width, out_height;
  int32_t* out;  // (out_width, out_height, channels), every element written
  bool narrow;    // every input fits 16 bits (always so for bytes)
};

void depthwise(const DepthwiseJob& job);
void depthwise_scalar(const DepthwiseJob& job);
void depthwise_avx2(const DepthwiseJob& job);
void depthwise_avx512(const DepthwiseJob& job);

}  // namespace pair_conv
}  // namespace ops
}  // namespace lumeq
