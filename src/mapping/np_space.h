#pragma once

#include <cstdint>
#include <utility>

#include "model/shape.h"

namespace lumeq {

// A rectangle of a layer input handled by one neural processor: its first
// column and row and its shape (width, height, channels for convolution
// parts). An empty space is at (0, 0) with a shape of no dimension.
struct NpSpace {
  uint32_t x = 0;
  uint32_t y = 0;
  Shape shape;

  NpSpace() = default;
  NpSpace(uint32_t x, uint32_t y, Shape shape) : x(x), y(y), shape(std::move(shape)) {}

  bool operator==(const NpSpace& o) const { return x == o.x && y == o.y && shape == o.shape; }
  bool operator!=(const NpSpace& o) const { return !(*this == o); }
};

}  // namespace lumeq
