// Keeps the mapping of a model apart from changes made to it meanwhile.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "model/variables.h"

namespace lumeq {

// Runs `wait`, which returns once another thread's mapping of a model has
// ended. The default only runs it. A host whose mapping hooks need a lock of
// its own (the Python module and its interpreter lock) installs one that
// lets that lock go meanwhile, or the mapping could not end.
using MappingWait = void (*)(const std::function<void()>& wait);
void set_mapping_wait(MappingWait wait);

// The model maps holding the gate and names the thread that maps; every
// Variables::set of its layers passes the gate, so holds it too. A set from
// another thread therefore waits for the mapping to end: the mapping reads
// whole values, and the change, made after it, leaves the model to be
// mapped again instead of being cleared with the mapping's end. The mapping
// thread itself reaches the model only from a mapping hook; it is refused,
// since a hook that changed the model would leave a program for a model
// that no longer exists (and waiting for itself would never end). The
// layers share the gate with their model, so it outlives either.
class MappingGate final : public VariablesImpl::Gate {
 public:
  // Holds the gate for its life. Recursive, so that the mapping thread
  // reaching the model again is refused rather than left waiting for itself.
  class Held {
   public:
    explicit Held(MappingGate& gate) : gate_(gate) { gate_.acquire(); }
    ~Held() { gate_.mutex_.unlock(); }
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
  void leave() noexcept override { mutex_.unlock(); }

 private:
  void acquire();
  bool mapping_here() const { return mapper_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  [[noreturn]] void refuse(const std::string& text);

  std::recursive_mutex mutex_;
  // Read without the gate by refuse_change and refuse_read: only the thread
  // that stored its own id can find it there.
  std::atomic<std::thread::id> mapper_{};
  bool refused_ = false;
};

}  // namespace lumeq
