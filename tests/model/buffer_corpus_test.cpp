// Replays the committed fuzz corpus of the model buffer reader: every input
// is either read or refused with an exception, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/model_buffer/read_model_buffer.h"

namespace lumeq {
namespace {

namespace fs = std::filesystem;

TEST(BufferCorpus, EveryInputIsReadOrRefused) {
  const fs::path corpus = fs::path(LUMEQ_TESTS_DIR) / "fuzz" / "corpus" / "model_buffer";
  ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
  size_t inputs = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    std::ifstream file(entry.path(), std::ios::binary);
    // Exactly the file's bytes, so that a read past them is caught.
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    try {
      fuzzing::read_model_buffer(bytes.data(), bytes.size());
    } catch (const std::exception&) {
      // refused cleanly
    }
    ++inputs;
  }
  EXPECT_GT(inputs, 0u);
}

}  // namespace
}  // namespace lumeq
