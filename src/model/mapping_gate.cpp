/*
 * Serialises a model's mapping against changes made from other threads through one atomic holder
 * word, and refuses changes made by the mapping thread itself. acquire first tries take; when that
 * fails it runs the installed wait function, which polls take with a growing pause until the gate
 * is taken or a refusal throws. enter takes the gate for a variable set and gives it back if the
 * caller turns out to be the mapper.
 */
#include "model/mapping_gate.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "model/process_number.h"

namespace lumeq {
namespace {

// Lowest bit of holder_, set when the holder runs the caller's hooks; it is masked off to compare
// thread numbers.
constexpr uint64_t runs_hooks = 1;

void just_wait(const std::function<void()>& wait) { wait(); }

std::atomic<MappingWait> mapping_wait{&just_wait};

std::string change_refusal(const char* operation) {
  return std::string("Cannot ") + operation +
         " a model while it is being mapped: mapping hooks must not change the model.";
}

}  // namespace

// A null wait falls back to just_wait, so acquire never calls a null pointer.
void set_mapping_wait(MappingWait wait) { mapping_wait.store(wait ? wait : &just_wait); }

bool MappingGate::take(uint64_t caller, bool hooks, const char* operation) {
  uint64_t held = 0;
  // Succeeds only on a free gate; on failure `held` receives the current holder word.
  if (holder_.compare_exchange_strong(held, caller | (hooks ? runs_hooks : 0), std::memory_order_acquire)) {
    depth_ = 1;
    return true;
  }
  // Re-entry by the holder only counts depth; the hooks bit stays as first taken.
  if ((held & ~runs_hooks) == caller) {
    ++depth_;
    return true;
  }
  // A number below this process's own was drawn in a process it was forked
  // from, whose thread it does not have.
  if ((held & runs_hooks) != 0 || (held & ~runs_hooks) < process_number()) {
    throw std::runtime_error(change_refusal(operation));
  }
  return false;
}

void MappingGate::acquire(const char* operation, bool hooks) {
  const uint64_t caller = thread_number();
  if (take(caller, hooks, operation)) {
    return;
  }
  mapping_wait.load()([&] {
    // Mappings take milliseconds to seconds: a pause that grows to a few
    // milliseconds costs the waiter little and the holder nothing.
    auto pause = std::chrono::microseconds(50);
    // The pause runs 50, 100, 200, 400, 800, 1600 microseconds, then stays at 2000.
    while (!take(caller, hooks, operation)) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
  });
}

void MappingGate::release() noexcept {
  // The gate frees only when every take is matched: two takes need two releases.
  if (--depth_ == 0) {
    holder_.store(0, std::memory_order_release);
  }
}

void MappingGate::set_mapping(bool mapping) {
  mapper_.store(mapping ? std::this_thread::get_id() : std::thread::id(), std::memory_order_relaxed);
  // Clears the refusal record both when a mapping begins and when it ends.
  refused_ = false;
}

void MappingGate::refuse(const std::string& text) {
  refused_ = true;
  throw std::runtime_error(text);
}

void MappingGate::refuse_change(const char* operation) {
  if (mapping_here()) {
    refuse(change_refusal(operation));
  }
}

void MappingGate::refuse_read(const char* what, const char* why) {
  if (mapping_here()) {
    refuse(std::string("Cannot read ") + what + " of a model while it is being mapped: " + why);
  }
}

void MappingGate::enter() {
  acquire("set a variable of", false);
  // When the caller maps, refuse_change throws with the gate held; releasing before rethrowing
  // keeps depth_ and holder_ balanced.
  try {
    refuse_change("set a variable of");
  } catch (...) {
    release();
    throw;
  }
}

}  // namespace lumeq
