/*
 * Builds the exception message for a failed device-file transfer, reading errno first so that the
 * formatting calls cannot change the reported value.
 */
#include "drivers/transfer_error.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace lumeq {

void throw_errno_message(const char* failure, uint32_t address, size_t size) {
  const int error = errno;
  std::ostringstream text;
  text << failure << std::hex << address << std::dec << " len: " << size << " errno(" << error
       << "): " << std::strerror(error);
  throw std::runtime_error(text.str());
}

}  // namespace lumeq
