// Helpers of the program format tests.
#pragma once

#include <cstdint>
#include <string>

#include "common/expect_error.h"

namespace lumeq {
namespace program_test {

using test::expect_error;

inline std::string overflow_message(uint64_t value, uint32_t width) {
  return "Attempted to write value " + std::to_string(value) + " into a " + std::to_string(width) +
         "-bit field, which will cause an overflow.";
}

}  // namespace program_test
}  // namespace lumeq
