// Reads of model buffers bounded in memory and work, checked in a child
// process (a death test) so that the caps stay there. Both caps count what
// the child does, not what else the machine runs: its address space, and
// its CPU time, which a loaded machine does not change.
#pragma once

#include <sys/resource.h>

#include <algorithm>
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

// Under sanitizers the allocator reserves its own address space, which is
// then left uncapped.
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

// CPU time a child may take: every bounded read takes well under a second
// of it, and each buffer the tests read costs the faults they catch many
// minutes. Past it the child is killed (SIGXCPU).
constexpr rlim_t kCpuSeconds = 60;

inline void cap_cpu_time() {
  const rlimit cap = {kCpuSeconds, kCpuSeconds + 1};
  setrlimit(RLIMIT_CPU, &cap);
}

// CPU time this process has taken so far, user and system, in seconds.
inline double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The least CPU time, of three runs, that `work` takes.
template <typename Work>
double least_cpu_seconds(Work&& work) {
  double least = 0;
  for (int i = 0; i < 3; ++i) {
    const double start = cpu_seconds();
    work();
    const double taken = cpu_seconds() - start;
    least = i == 0 ? taken : std::min(least, taken);
  }
  return least;
}

// The peak memory a read may take by the reader's bounds: up to one layer
// of at most 7 KiB per 64 bytes of buffer (112 times its size), 4 times its
// size and 1 MiB of budget, and what the reader keeps beside.
inline uint64_t stated_peak(size_t buffer_size) { return 120 * uint64_t{buffer_size} + (2u << 20); }

// Lets this process take at most `memory` bytes more address space, and
// the CPU time above.
inline void cap_memory_and_time(uint64_t memory) {
  if (!kSanitized) {
    const rlim_t cap = address_space_in_use() + memory;
    const rlimit limit = {cap, cap};
    setrlimit(RLIMIT_AS, &limit);
  }
  cap_cpu_time();
}

// Reads `bytes` within `memory` bytes and the CPU time above, and exits
// with 0 when they load as a model of `layers` layers.
[[noreturn]] inline void exit_when_loaded(const std::vector<uint8_t>& bytes, size_t layers, uint64_t memory) {
  cap_memory_and_time(memory);
  size_t loaded = 0;
  try {
    loaded = Model::from_buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size())->get_layer_count();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%.200s\n", e.what());
  }
  std::exit(loaded == layers ? 0 : 1);
}

// Reads `bytes` with at most `memory` bytes more address space (10 MB by
// default) and the CPU time above, and exits with 0 when the read was
// refused with a message that starts with `message`; an empty `message`
// takes any refusal, to be matched by the death test's pattern, which sees
// the message on the standard error.
[[noreturn]] inline void exit_with_refusal(const std::vector<uint8_t>& bytes, const std::string& message,
                                           uint64_t memory = 10u << 20) {
  cap_memory_and_time(memory);
  std::string what;
  try {
    Model::from_buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } catch (const std::exception& e) {
    what = e.what();
  }
  std::fprintf(stderr, "%.200s\n", what.c_str());
  std::exit(!what.empty() && what.compare(0, message.size(), message) == 0 ? 0 : 1);
}

}  // namespace bounded_read
}  // namespace lumeq
