#pragma once

#include <cstdint>

namespace lumeq {

// What the convolution splitting needs of a layer's parameters, read by the
// IP generation's checker (or built by the transposed splitters).
struct NpSplitParamsInterface {
  uint32_t margin_left = 0;    // input columns an NP reads left of its region
  uint32_t margin_right = 0;   // ... right of it
  uint32_t margin_top = 0;     // input rows above it
  uint32_t margin_bottom = 0;  // input rows below it
  uint32_t pool_type = 0;      // PoolType value (1: Max)
  uint32_t pool_width = 0;
  uint32_t pool_height = 0;
  uint32_t filters = 0;  // output channels of the layer
};

}  // namespace lumeq
