// Reads of model buffers bounded in memory and time, checked in a child
// process (a death test) so that the caps stay there.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "model/model.h"

namespace lumeq {
namespace bounded_read {

// Under sanitizers the allocator reserves its own address space and every
// call is slower: the refusal itself is still checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Address space in use by this process, in bytes.
inline uint64_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Reads `bytes` with at most `memory` bytes more address space (10 MB by
// default), and exits with 0 when the read was refused within `limit` with
// a message that starts with `message`. The refusals take well under a
// millisecond; the limit is wide enough for a loaded machine and still far
// below the seconds an unbounded read costs.
[[noreturn]] inline void exit_with_refusal(const std::vector<uint8_t>& bytes, const std::string& message,
                                           std::chrono::milliseconds limit = std::chrono::milliseconds(100),
                                           uint64_t memory = 10u << 20) {
  if (!kSanitized) {
    const rlim_t cap = address_space_in_use() + memory;
    const rlimit limit = {cap, cap};
    setrlimit(RLIMIT_AS, &limit);
  }
  const auto start = std::chrono::steady_clock::now();
  std::string what;
  try {
    Model::from_buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const std::exception& e) {
    what = e.what();
  }
  const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::fprintf(stderr, "%s in %lld us\n", what.c_str(), static_cast<long long>(spent.count()));
  const bool refused = !message.empty() && what.compare(0, message.size(), message) == 0;
  std::exit(refused && (kSanitized || spent < limit) ? 0 : 1);
}

}  // namespace bounded_read
}  // namespace lumeq
