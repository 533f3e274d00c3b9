// Body of the tile form of the byte convolution (QuadJob), written against
// a `Tiles` object that names its tiles by role: pair_conv_amx.cpp gives it
// the AMX instructions. Everything stays TU-local (see pair_conv_impl.h).
//
// Tiles: accumulators 0 to 3 each hold `rows` output pixels by 16 filters
// (int32); the image tile holds `rows` pixels by 16 quads of bytes, or by
// the column's last `tail` quads; the weight tile 16 quads (or `tail`) by 16
// filters, a row per quad. multiply adds image x weights into an accumulator
// exactly, modulo 2^32.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/ops/pair_conv.h"

namespace {

using lumeq::ops::pair_conv::QuadJob;

constexpr int kTileRows = 16;   // output pixels per tile
constexpr int kTileQuads = 16;  // quads per image tile row, weight rows per weight tile
constexpr int kTileBlocks = 4;  // 16-filter blocks at a time: one accumulator each
constexpr int kTileRowBytes = 64;

template <class Tiles>
void run_tiles(const QuadJob& job, Tiles& tiles) {
  const int64_t pixel_stride = int64_t{job.step_y} * job.channels;  // bytes
  const int64_t filter_row = int64_t{job.filters_padded} * 4;       // bytes
  const int32_t groups = job.groups_per_column;
  const int32_t full = groups / kTileQuads;
  const int tail = groups % kTileQuads;
  alignas(64) int32_t sums[kTileBlocks][kTileRows][kTileRowBytes / 4];
  int configured = -1;
  for (int32_t ox = 0; ox < job.out_width; ++ox) {
    const uint8_t* column = job.image + int64_t{job.step_x} * ox * job.column_stride;
    int32_t* out_column =
        job.sink != nullptr ? job.out : job.out + int64_t{ox} * job.out_height * job.filter_count;
    for (int32_t f0 = 0; f0 < job.filter_count; f0 += kTileBlocks * 16) {
      const int blocks = std::min(kTileBlocks, (job.filter_count - f0 + 15) / 16);
      for (int32_t oy = 0; oy < job.out_height; oy += kTileRows) {
        const int rows = std::min<int32_t>(kTileRows, job.out_height - oy);
        if (rows != configured) {
          tiles.configure(rows, tail);
          configured = rows;
        }
        for (int b = 0; b < blocks; ++b) tiles.zero(b);
        for (int32_t kx = 0; kx < job.kernel_x; ++kx) {
          const uint8_t* image = column + kx * job.column_stride + oy * pixel_stride;
          const int8_t* w = job.filters + int64_t{kx} * groups * filter_row + int64_t{f0} * 4;
          for (int32_t g = 0; g <= full; ++g) {
            const bool last = g == full;
            if (last && tail == 0) break;
            tiles.load_image(last, image + int64_t{g} * kTileRowBytes, pixel_stride);
            const int8_t* weights = w + int64_t{g} * kTileQuads * filter_row;
            for (int b = 0; b < blocks; ++b) {
              tiles.multiply(b, last, weights + b * kTileRowBytes, filter_row);
            }
          }
        }
        for (int b = 0; b < blocks; ++b) tiles.store(b, &sums[b][0][0]);
        for (int p = 0; p < rows; ++p) {
          int32_t* out = out_column + int64_t{oy + p} * job.filter_count;
          for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < 16 && f0 + 16 * b + i < job.filter_count; ++i) {
              const int32_t f = f0 + 16 * b + i;
              const uint32_t start = job.accumulate        ? static_cast<uint32_t>(out[f])
                                     : job.bias != nullptr ? static_cast<uint32_t>(job.bias[f])
                                                           : 0u;
              out[f] = static_cast<int32_t>(start + static_cast<uint32_t>(sums[b][p][i]));
            }
          }
        }
      }
    }
    if (job.sink != nullptr) job.sink->take(ox, out_column);
  }
  tiles.release();
}

}  // namespace
