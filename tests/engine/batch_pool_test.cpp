#include <gtest/gtest.h>
#include <sched.h>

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
// ran and how many threads took part.
std::pair<std::vector<int>, size_t> counted_batch(size_t count, int threads,
                                                   std::chrono::microseconds pause) {
  std::vector<std::atomic<int>> runs(count);
  std::mutex mutex;
  std::set<std::thread::id> ids;
  run_batch(count, threads, [&](BatchIndices& indices) {
    size_t i = 0;
    while (indices.next(&i)) {
      ++runs[i];
      std::this_thread::sleep_for(pause);
      const std::lock_guard<std::mutex> lock(mutex);
      ids.insert(std::this_thread::get_id());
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
    const auto [times, threads] = counted_batch(c.count, c.threads, std::chrono::microseconds(200));
    EXPECT_EQ(times, std::vector<int>(c.count, 1)) << c.count << " on " << c.threads;
    EXPECT_LE(threads, c.most_threads);
    if (c.count >= 200 && c.threads > 1) {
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


// Runs a first batch from a caller pinned to one CPU and reads the affinity
// of every pool thread that joins it; exits 0 when each had the CPU set the
// process started with, 1 otherwise.
[[noreturn]] void first_batch_from_a_pinned_caller(const cpu_set_t& process) {
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &process)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::_Exit(2);
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable joined;
  std::vector<cpu_set_t> pool_sets;
  run_batch(64, 4, [&](BatchIndices& indices) {
    std::unique_lock<std::mutex> lock(mutex);
    if (std::this_thread::get_id() == caller) {
      // The batch lasts until a pool thread has joined, however busy the
      // machine: the bound only ends a test that fails.
      joined.wait_for(lock, std::chrono::seconds(30), [&] { return !pool_sets.empty(); });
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
  bool all = !pool_sets.empty();
  for (const cpu_set_t& set : pool_sets) all = all && CPU_EQUAL(&set, &process);
  std::_Exit(all ? 0 : 1);
}

// The pool's threads are made by the first batch's caller, whose affinity
// a thread inherits: they must take the process's CPU set instead. Run in
// a fresh process, where the pool has not been started yet.
TEST(BatchPoolDeathTest, ThreadsStartedByAPinnedCallerRunOnTheProcessCpus) {
  cpu_set_t process;
  CPU_ZERO(&process);
  ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
  if (CPU_COUNT(&process) < 2) GTEST_SKIP() << "the process has one CPU";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_batch_from_a_pinned_caller(process), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumeq
