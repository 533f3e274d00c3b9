#include "model/child_safe.h"

#include <cxxabi.h>
#include <pthread.h>

#include <thread>

#include "model/process_number.h"

// The handle of this library's exit handlers.
extern "C" void* __dso_handle;

namespace lumeq {
namespace {

std::atomic<uint64_t> generation{0};

// Runs in the child, while it has one thread: the threads it starts later
// see the new count.
void count_fork() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered as the library loads, before any thread of the library exists.
[[maybe_unused]] const int counting = pthread_atfork(nullptr, nullptr, count_fork);

constexpr uint64_t kTakingOver = 1;

}  // namespace

uint64_t fork_generation() { return generation.load(std::memory_order_relaxed); }

std::atomic<void (*)()> take_over_pause{nullptr};

void destroy_at_exit(void (*destroy)(void*), void* object) { abi::__cxa_atexit(destroy, object, &__dso_handle); }

bool ChildSafeMutex::lock() {
  // Even: the lowest bit is free for kTakingOver.
  const uint64_t now = process_number();
  if (checked_.load(std::memory_order_acquire) == now) {
    mutex_.lock();
    return false;
  }
  return take_over(now);
}

bool ChildSafeMutex::take_over(uint64_t now) {
  for (;;) {
    uint64_t seen = checked_.load(std::memory_order_acquire);
    if (seen == now) {
      mutex_.lock();
      return false;
    }
    if (seen == (now | kTakingOver)) {
      // Another thread of this process is at it, for the few instructions
      // below.
      std::this_thread::yield();
      continue;
    }
    // Checked in an ancestor, or being taken over there by a thread this
    // process does not have.
    if (!checked_.compare_exchange_weak(seen, now | kTakingOver, std::memory_order_acquire)) {
      continue;
    }
    // An ancestor's thread that was taking the mutex over at the fork may
    // have made it afresh, unlocked, over a value that a thread before it
    // left half-written: it counts as held.
    const bool held = (seen & kTakingOver) != 0 || !mutex_.try_lock();
    if (held) {
      new (&mutex_) std::mutex();  // not destroyed: held, by a thread that is gone
      if (auto pause = take_over_pause.load(std::memory_order_relaxed)) pause();
      mutex_.lock();
    }
    checked_.store(now, std::memory_order_release);
    return held;
  }
}

}  // namespace lumeq
