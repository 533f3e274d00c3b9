// libFuzzer target over the model buffer reader.
#include <exception>

#include "read_model_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    lumeq::fuzzing::read_model_buffer(data, size);
  } catch (const std::exception&) {
    // A refusal with an error is the expected outcome for malformed input.
  }
  return 0;
}
