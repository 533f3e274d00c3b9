#pragma once

#include <cstddef>
#include <cstdint>

namespace lumeq {

// A read-only view of bytes owned elsewhere; empty: null pointer, size 0.
struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;

  bool empty() const { return size == 0; }
};

}  // namespace lumeq
