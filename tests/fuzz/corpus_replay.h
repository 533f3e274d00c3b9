// Replays a committed fuzz corpus in the normal test binaries: every input
// must be either read or refused with a std::exception, never crash (the
// sanitizer build turns an out-of-bounds read or a leak into a failure).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lumeq {
namespace fuzzing {

// Runs `read` on the bytes of every file of the corpus `name` (a folder of
// tests/fuzz/corpus) and returns how many there were.
template <typename Read>
size_t replay_corpus(const std::string& name, Read&& read) {
  const std::filesystem::path corpus = std::filesystem::path(LUMEQ_TESTS_DIR) / "fuzz" / "corpus" / name;
  EXPECT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream file(entry.path(), std::ios::binary);
    // Exactly the file's bytes, so that a read past them is caught.
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    try {
      read(bytes.data(), bytes.size());
    } catch (const std::exception&) {
      // refused cleanly
    }
    ++inputs;
  }
  return inputs;
}

}  // namespace fuzzing
}  // namespace lumeq
