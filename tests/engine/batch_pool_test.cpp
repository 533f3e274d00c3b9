#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/batch_pool.h"

namespace lumeq {
namespace {

using sw::BatchIndices;
using sw::run_batch;

// Runs a batch whose indices each take `pause`; returns how often each index
// ran and how many threads took part. With `until_helped` the calling thread
// holds its first index until another thread has run one, so that pool
// threads a busy machine starts late still find work; the minute's bound
// only ends a test that fails.
std::pair<std::vector<int>, size_t> counted_batch(size_t count, int threads, std::chrono::microseconds pause,
                                                   bool until_helped = false) {
  std::vector<std::atomic<int>> runs(count);
  std::mutex mutex;
  std::condition_variable helped;
  std::set<std::thread::id> ids;
  const std::thread::id caller = std::this_thread::get_id();
  run_batch(count, threads, [&](BatchIndices& indices) {
    bool hold = until_helped && std::this_thread::get_id() == caller;
    size_t i = 0;
    while (indices.next(&i)) {
      ++runs[i];
      std::this_thread::sleep_for(pause);
      std::unique_lock<std::mutex> lock(mutex);
      ids.insert(std::this_thread::get_id());
      helped.notify_all();
      if (hold) {
        helped.wait_for(lock, std::chrono::seconds(60), [&] { return ids.size() > 1; });
        hold = false;
      }
    }
  });
  std::vector<int> times(count);
  for (size_t i = 0; i < count; ++i) times[i] = runs[i].load();
  return {times, ids.size()};
}

TEST(BatchPool, EveryIndexRunsOnceOnAsManyThreadsAsAsked) {
  struct Case {
    size_t count;
    int threads;
    size_t most_threads;
  };
  for (const Case c : {Case{0, 4, 0}, Case{1, 4, 1}, Case{50, 1, 1}, Case{200, 3, 3}, Case{200, 8, 8}}) {
    const bool shared = c.count >= 200 && c.threads > 1;
    const auto [times, threads] = counted_batch(c.count, c.threads, std::chrono::microseconds(200), shared);
    EXPECT_EQ(times, std::vector<int>(c.count, 1)) << c.count << " on " << c.threads;
    EXPECT_LE(threads, c.most_threads);
    if (shared) {
      EXPECT_GT(threads, 1u) << "the pool's threads took no part";
    }
  }
}

// A batch started inside another one, or beside one from another thread,
// runs on its own caller if the pool is taken; none waits for the other.
TEST(BatchPool, BatchesInsideAndBesideABatchComplete) {
  std::atomic<int> inner{0};
  run_batch(4, 4, [&](BatchIndices& indices) {
    size_t i = 0;
    while (indices.next(&i)) {
      run_batch(10, 4, [&](BatchIndices& nested) {
        size_t j = 0;
        while (nested.next(&j)) ++inner;
      });
    }
  });
  EXPECT_EQ(inner.load(), 40);

  std::vector<std::thread> callers;
  std::vector<std::vector<int>> seen(4);
  for (size_t k = 0; k < seen.size(); ++k) {
    callers.emplace_back([&seen, k] { seen[k] = counted_batch(300, 4, std::chrono::microseconds(20)).first; });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& times : seen) EXPECT_EQ(times, std::vector<int>(300, 1));
}


cpu_set_t first_cpu_of(const cpu_set_t& set) {
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  return one;
}

void pin_this_thread(const cpu_set_t& set) {
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::_Exit(2);
}

constexpr int kBatchThreads = 4;  // the caller and three pool threads

// Runs a batch from the calling thread and returns the CPU set of every pool
// thread that joined it (at least `pool_threads`).
std::vector<cpu_set_t> pool_cpus_in_a_batch(size_t pool_threads = 1) {
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable joined;
  std::vector<cpu_set_t> pool_sets;
  run_batch(64, kBatchThreads, [&](BatchIndices& indices) {
    std::unique_lock<std::mutex> lock(mutex);
    if (std::this_thread::get_id() == caller) {
      // The batch lasts until the pool threads asked for have joined,
      // however busy the machine: the bound only ends a test that fails.
      joined.wait_for(lock, std::chrono::seconds(60), [&] { return pool_sets.size() >= pool_threads; });
    } else {
      cpu_set_t set;
      CPU_ZERO(&set);
      sched_getaffinity(0, sizeof set, &set);
      pool_sets.push_back(set);
      joined.notify_all();
    }
    lock.unlock();
    size_t i = 0;
    while (indices.next(&i)) {
    }
  });
  return pool_sets;
}

// Exits 0 when a batch run from the calling thread had pool threads, all on
// `expected`; 1 otherwise.
[[noreturn]] void exit_with_pool_cpus_matching(const cpu_set_t& expected) {
  const std::vector<cpu_set_t> sets = pool_cpus_in_a_batch();
  bool all = !sets.empty();
  for (const cpu_set_t& set : sets) all = all && CPU_EQUAL(&set, &expected);
  std::_Exit(all ? 0 : 1);
}

// The first batch comes from a thread pinned to one CPU: a thread inherits
// its creator's affinity, but the pool's take the process's.
[[noreturn]] void first_batch_from_a_pinned_thread(const cpu_set_t& process) {
  std::thread([&process] {
    pin_this_thread(first_cpu_of(process));
    exit_with_pool_cpus_matching(process);
  }).join();
  std::_Exit(3);
}

// The process restricts itself after the library was loaded, before its
// first batch.
[[noreturn]] void first_batch_after_the_process_pinned_itself(const cpu_set_t& process) {
  const cpu_set_t one = first_cpu_of(process);
  pin_this_thread(one);
  exit_with_pool_cpus_matching(one);
}

// A forked worker pins itself, as a worker pool's initializer does, after
// the parent's pool started on every CPU of the parent. The fork waits until
// every pool thread of the parent has run work: one still starting when the
// process forks may hold a lock of the runtime (the address sanitizer's
// thread registry) that the child then never sees released, and the child's
// own pool threads would hang as they start.
[[noreturn]] void batch_in_a_forked_worker_that_pinned_itself(const cpu_set_t& process) {
  if (pool_cpus_in_a_batch(kBatchThreads - 1).size() < kBatchThreads - 1) std::_Exit(4);
  const pid_t worker = fork();
  if (worker == 0) {
    const cpu_set_t one = first_cpu_of(process);
    pin_this_thread(one);
    exit_with_pool_cpus_matching(one);
  }
  int status = 0;
  if (worker < 0 || waitpid(worker, &status, 0) != worker || !WIFEXITED(status)) std::_Exit(5);
  std::_Exit(WEXITSTATUS(status));
}

// The CPUs of the process; none when they cannot be read.
cpu_set_t process_cpus() {
  cpu_set_t process;
  CPU_ZERO(&process);
  if (sched_getaffinity(0, sizeof process, &process) != 0) CPU_ZERO(&process);
  return process;
}

// Each runs in a fresh process, where the pool has not been started yet.
TEST(BatchPoolDeathTest, PoolThreadsRunWhereTheProcessRunsWhenTheyStart) {
  const cpu_set_t process = process_cpus();
  if (CPU_COUNT(&process) < 2) GTEST_SKIP() << "the process cannot be narrowed: it has one CPU";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*run)(const cpu_set_t&);
  };
  for (const Case c : {Case{"a pinned first caller", first_batch_from_a_pinned_thread},
                       Case{"a process pinned after loading", first_batch_after_the_process_pinned_itself}}) {
    EXPECT_EXIT(c.run(process), testing::ExitedWithCode(0), "") << c.name;
  }
}

TEST(BatchPoolDeathTest, PoolThreadsOfAForkedWorkerRunWhereTheWorkerRuns) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer refuses threads started after a fork of a process with threads";
#endif
  const cpu_set_t process = process_cpus();
  if (CPU_COUNT(&process) < 2) GTEST_SKIP() << "the process cannot be narrowed: it has one CPU";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(batch_in_a_forked_worker_that_pinned_itself(process), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumeq
