#pragma once

#include <cstdint>

namespace lumeq {

// The kinds of mapping backend.
enum class BackendType : int32_t {
  Software = 0,
  Hardware = 1,
  Hybrid = 2,
};

}  // namespace lumeq
