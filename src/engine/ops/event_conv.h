// Event-driven (scatter) form of the spatial convolution: each non-zero input
// adds its contribution to every output whose window covers it, as the
// accelerator does. It does work only for non-zero inputs, so it beats the
// gather form on sparse activations. Internal header.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/ops/gather_conv.h"
#include "engine/ops/pair_conv.h"

namespace lumeq {
namespace ops {
namespace event_conv {

// Weights by window offset: [kx][ky][c][f] holds the stored weight at
// (Kx-1-kx, Ky-1-ky, c, f) (the kernel applied rotated by 180 degrees).
struct Filters {
  int32_t filters;
  std::vector<int8_t> values;
};

// True when `nonzero` inputs of `count` are few enough for the scatter form to beat
// the gather engine: below about 1 in 32 when the gather has VNNI, 1 in 12
// otherwise (measured on 3x3 convolutions of 64 channels).
inline bool preferred(uint64_t nonzero, uint64_t count) {
  const uint64_t ratio = pair_conv::active_isa() >= pair_conv::Isa::avx512_vnni ? 32 : 12;
  return nonzero * ratio < count;
}

void convolve(const gather_conv::Geometry& g, const uint8_t* input, const Filters& f,
              int32_t* out);
void convolve(const gather_conv::Geometry& g, const int32_t* input, const Filters& f,
              int32_t* out);

}  // namespace event_conv
}  // namespace ops
}  // namespace lumeq
