// libFuzzer target over the program information reader.
#include <exception>

#include "read_program_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    lumeq::fuzzing::read_program_info(data, size);
  } catch (const std::exception&) {
    // A refusal with an error is the expected outcome for malformed input.
  }
  return 0;
}
