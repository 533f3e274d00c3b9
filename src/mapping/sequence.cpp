/*
 * Splits a program buffer into its information part and its data part without copying, and builds
 * a sequence's display name from a prefix and its first and last layer names.
 */
#include "mapping/sequence.h"

#include <stdexcept>

namespace lumeq {

Sequence::ProgramParts split_program(ByteView program) {
  if (program.empty()) {
    return {};
  }
  constexpr size_t kLengthBytes = 4;
  if (program.data == nullptr || program.size < kLengthBytes) {
    throw std::invalid_argument("Program buffer too short for its length word.");
  }
  const uint8_t* p = program.data;
  // Assembled little-endian into 64 bits, so the compare and the add below cannot wrap. Example:
  // bytes 10 00 00 00 give 16, and the information part is then 20 bytes.
  const uint64_t info_length = uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
  if (info_length > program.size - kLengthBytes) {
    throw std::invalid_argument("Program buffer shorter than its information part.");
  }
  const size_t info_size = kLengthBytes + static_cast<size_t>(info_length);
  // A program that is only its information part gets an empty data view, not a zero-length view at
  // its end.
  const ByteView data = info_size == program.size ? ByteView{} : ByteView{p + info_size, program.size - info_size};
  return {ByteView{p, info_size}, data};
}

std::string sequence_name(const std::string& prefix, const std::string& first_layer, const std::string& last_layer,
                          size_t layer_count) {
  std::string name = prefix + first_layer;
  if (layer_count > 1) {
    name += "-" + last_layer;
  }
  return name;
}

}  // namespace lumeq
