// Keeps the mapping of a model apart from changes made to it meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "model/variables.h"

namespace lumeq {

// Runs `wait`, which returns once another thread's mapping of a model has
// ended. The default only runs it. A host with a lock of its own that other
// threads need meanwhile (the Python module and its interpreter lock)
// installs one that lets that lock go while the call waits.
using MappingWait = void (*)(const std::function<void()>& wait);
void set_mapping_wait(MappingWait wait);

// The model maps holding the gate and names the thread that maps; every
// Variables::set of its layers passes the gate, and so do the calls that
// read or make the sequences. What a call from another thread meets depends
// on who holds the gate:
// - a mapping that runs the caller's hooks: the call is refused, "Cannot
//   <operation> a model while it is being mapped: mapping hooks must not
//   change the model.". The hook may itself be waiting for that thread, or
//   for a model whose own mapping hook waits for this one; a wait could
//   never end.
// - anything else (the re-mapping an inference makes, a mapping with no
//   hook, a set): the call waits. Such a holder runs library code only and
//   waits for nothing while it holds the gate, so the wait ends. The mapping
//   read whole values, and a change made after it leaves the model to be
//   mapped again instead of being cleared with the mapping's end.
// - a thread of the process this one was forked from, which no longer
//   exists here: the call is refused as above.
// The mapping thread itself reaches the model only from a mapping hook; it
// is refused, since a hook that changed the model would leave a program for
// a model that no longer exists (and waiting for itself would never end).
// The layers and every call inside the gate share it, so it outlives the
// model while any of them uses it.
class MappingGate final : public VariablesImpl::Gate {
 public:
  // Holds the gate for its life, for `operation` ("map"), which names the
  // refusal. `hooks`: the holder maps running the caller's hooks. Taken
  // again by its holder, the gate stays as it was: the mapping thread
  // reaching the model again is refused by the model, not left waiting for
  // itself.
  class Held {
   public:
    Held(MappingGate& gate, const char* operation, bool hooks = false) : gate_(gate) {
      gate_.acquire(operation, hooks);
    }
    ~Held() { gate_.release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    MappingGate& gate_;
  };

  // Held: the calling thread maps from now on, or no thread does.
  void set_mapping(bool mapping);
  // Throws "Cannot <operation> a model while it is being mapped: mapping
  // hooks must not change the model." when the calling thread maps.
  void refuse_change(const char* operation);
  // Throws "Cannot read <what> of a model while it is being mapped: <why>"
  // when the calling thread maps.
  void refuse_read(const char* what, const char* why);
  // True when something was refused since the mapping began; read by the
  // mapping thread only, as it is written.
  bool refused() const { return refused_; }

  void enter() override;
  void leave() noexcept override { release(); }

 private:
  void acquire(const char* operation, bool hooks);
  // Takes the gate when it is free or already the caller's; false when the
  // caller may wait for its holder; refuses when it may not.
  bool take(uint64_t caller, bool hooks, const char* operation);
  void release() noexcept;
  bool mapping_here() const { return mapper_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  [[noreturn]] void refuse(const std::string& text);

  // The holder: its thread_number(), whose lowest bit says that it runs
  // the caller's hooks; 0 when free. The whole number, which never wraps:
  // a number cut to fit could come out as the free word. It also names the
  // holder's process: a number below process_number() was drawn in a
  // process this one was forked from, with or without fork handlers. One
  // word and no lock, so that a process forked at any moment finds a whole
  // state in it, and never a lock held for good by a thread it does not
  // have. A waiter polls it.
  std::atomic<uint64_t> holder_{0};
  // How often the holder has taken the gate; touched by the holder only.
  unsigned depth_ = 0;
  // Read without the gate by refuse_change and refuse_read: only the thread
  // that stored its own id can find it there.
  std::atomic<std::thread::id> mapper_{};
  bool refused_ = false;
};

}  // namespace lumeq
