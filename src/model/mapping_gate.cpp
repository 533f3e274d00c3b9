#include "model/mapping_gate.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "model/child_safe.h"

namespace lumeq {
namespace {

constexpr uint64_t runs_hooks = 1;

void just_wait(const std::function<void()>& wait) { wait(); }

std::atomic<MappingWait> mapping_wait{&just_wait};

// The calling thread as the gate names its holder (see MappingGate). Its
// process is named by its fork generation, read at each call: a gate is seen
// only by the process whose thread took it and by that process's
// descendants, each of which counts more forks than any of its ancestors. A
// process id would not do: a descendant may be given the id of an ancestor
// (in a pid namespace of its own, or once ids wrap round).
uint64_t this_caller() {
  static std::atomic<uint32_t> threads{0};
  thread_local const uint32_t number = threads.fetch_add(1, std::memory_order_relaxed) + 1;
  return static_cast<uint64_t>(static_cast<uint32_t>(fork_generation())) << 32 | static_cast<uint32_t>(number << 1);
}

uint32_t process_of(uint64_t holder) { return static_cast<uint32_t>(holder >> 32); }

std::string change_refusal(const char* operation) {
  return std::string("Cannot ") + operation +
         " a model while it is being mapped: mapping hooks must not change the model.";
}

}  // namespace

void set_mapping_wait(MappingWait wait) { mapping_wait.store(wait ? wait : &just_wait); }

bool MappingGate::take(uint64_t caller, bool hooks, const char* operation) {
  uint64_t held = 0;
  if (holder_.compare_exchange_strong(held, caller | (hooks ? runs_hooks : 0), std::memory_order_acquire)) {
    depth_ = 1;
    return true;
  }
  if ((held & ~runs_hooks) == caller) {
    ++depth_;
    return true;
  }
  if ((held & runs_hooks) != 0 || process_of(held) != process_of(caller)) {
    throw std::runtime_error(change_refusal(operation));
  }
  return false;
}

void MappingGate::acquire(const char* operation, bool hooks) {
  const uint64_t caller = this_caller();
  if (take(caller, hooks, operation)) {
    return;
  }
  mapping_wait.load()([&] {
    // Mappings take milliseconds to seconds: a pause that grows to a few
    // milliseconds costs the waiter little and the holder nothing.
    auto pause = std::chrono::microseconds(50);
    while (!take(caller, hooks, operation)) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
  });
}

void MappingGate::release() noexcept {
  if (--depth_ == 0) {
    holder_.store(0, std::memory_order_release);
  }
}

void MappingGate::set_mapping(bool mapping) {
  mapper_.store(mapping ? std::this_thread::get_id() : std::thread::id(), std::memory_order_relaxed);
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
  try {
    refuse_change("set a variable of");
  } catch (...) {
    release();
    throw;
  }
}

}  // namespace lumeq
