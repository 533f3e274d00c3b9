// The message of a failed transfer on a device file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumeq {

// Throws std::runtime_error: `failure`, the address in hexadecimal, " len: ",
// the size, then errno and its text.
[[noreturn]] void throw_errno_message(const char* failure, uint32_t address, size_t size);

}  // namespace lumeq
