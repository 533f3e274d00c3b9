// AMX variant of the byte form of the pair convolution (QuadJob): tdpbusd
// multiplies a tile of 16 output pixels by 16 quads of image bytes with a
// tile of 16 quads by 16 filters, 1024 products summed exactly in int32
// lanes. The pair form and the depthwise gather have no tile form: they run
// the AVX-512 VNNI variants.
// This file is compiled with -mamx-tile -mamx-int8 and is only called after
// the processor was found to have the tiles and the kernel granted their
// state (see detect_isa in pair_conv.cpp).
#include <immintrin.h>

#include "engine/ops/pair_conv_amx_impl.h"

namespace {

// Palette 1. Tiles 0-3 accumulate, 4 and 6 hold 16 quads of image and of
// weights, 5 and 7 the last `tail` quads of a column when there are any.
// Tile numbers are immediates: one case per accumulator.
class Amx {
 public:
  void configure(int rows, int tail) {
    Config c{};
    c.palette = 1;
    for (int t = 0; t < kTileBlocks; ++t) set(&c, t, rows, kTileRowBytes);
    set(&c, 4, rows, kTileRowBytes);
    set(&c, 6, kTileQuads, kTileRowBytes);
    if (tail > 0) {
      set(&c, 5, rows, 4 * tail);
      set(&c, 7, tail, kTileRowBytes);
    }
    _tile_loadconfig(&c);
  }
  void zero(int block) {
    switch (block) {
      case 0: _tile_zero(0); break;
      case 1: _tile_zero(1); break;
      case 2: _tile_zero(2); break;
      default: _tile_zero(3); break;
    }
  }
  void load_image(bool tail, const uint8_t* p, int64_t stride) {
    if (tail) {
      _tile_loadd(5, p, stride);
    } else {
      _tile_loadd(4, p, stride);
    }
  }
  void multiply(int block, bool tail, const int8_t* w, int64_t stride) {
    if (!tail) {
      _tile_loadd(6, w, stride);
      switch (block) {
        case 0: _tile_dpbusd(0, 4, 6); break;
        case 1: _tile_dpbusd(1, 4, 6); break;
        case 2: _tile_dpbusd(2, 4, 6); break;
        default: _tile_dpbusd(3, 4, 6); break;
      }
    } else {
      _tile_loadd(7, w, stride);
      switch (block) {
        case 0: _tile_dpbusd(0, 5, 7); break;
        case 1: _tile_dpbusd(1, 5, 7); break;
        case 2: _tile_dpbusd(2, 5, 7); break;
        default: _tile_dpbusd(3, 5, 7); break;
      }
    }
  }
  void store(int block, int32_t* to) {
    switch (block) {
      case 0: _tile_stored(0, to, kTileRowBytes); break;
      case 1: _tile_stored(1, to, kTileRowBytes); break;
      case 2: _tile_stored(2, to, kTileRowBytes); break;
      default: _tile_stored(3, to, kTileRowBytes); break;
    }
  }
  void release() { _tile_release(); }

 private:
  struct alignas(64) Config {
    uint8_t palette;
    uint8_t start_row;
    uint8_t reserved[14];
    uint16_t colsb[16];
    uint8_t rows[16];
  };
  static void set(Config* c, int tile, int rows, int bytes) {
    c->rows[tile] = static_cast<uint8_t>(rows);
    c->colsb[tile] = static_cast<uint16_t>(bytes);
  }
};

}  // namespace

namespace lumeq {
namespace ops {
namespace pair_conv {

void run_amx(const QuadJob& job) {
  Amx tiles;
  run_tiles(job, tiles);
}

}  // namespace pair_conv
}  // namespace ops
}  // namespace lumeq
