// The input block's weight SRAM images as the tests expect them, from the
// HRC weight layout: with a kernel of 3, filter f is the line of three words
// at word 3f (f below 192 on one channel), weight (i, j) at byte 3i + j of
// the line, bytes 9-11 zero.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "model/dense.h"

namespace lumeq {
namespace testing {

// Colour `colour` holds input channel `colour` (one SRAM per channel). The
// weights are (K, K, C, F) in row-major layout or (F, C, K, K) in
// column-major layout, where (i, j) is read at [f, c, j, i].
inline void expect_hrc_weights3(const std::vector<uint32_t>& payload, const Dense& w, uint32_t colour,
                                uint32_t filters) {
  ASSERT_EQ(payload.size(), 3 * size_t{filters});
  const bool column_major = w.layout() == Dense::Layout::ColMajor;
  const auto& s = w.strides();
  for (uint32_t f = 0; f < filters; ++f) {
    for (uint32_t k = 0; k < 12; ++k) {
      const uint32_t i = k / 3, j = k % 3;
      const uint64_t at = column_major ? f * s[0] + colour * s[1] + j * s[2] + i * s[3]
                                       : i * s[0] + j * s[1] + colour * s[2] + f * s[3];
      const int expected = k < 9 ? static_cast<uint8_t>(w.data<int8_t>()[at]) : 0;
      const uint32_t byte = 12 * f + k;
      ASSERT_EQ(static_cast<int>(payload[byte / 4] >> (8 * (byte % 4)) & 0xFF), expected)
          << "colour " << colour << " filter " << f << " byte " << k;
    }
  }
}

}  // namespace testing
}  // namespace lumeq
