// The threads that run the samples of a batch.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace lumeq {
namespace sw {

// The indices of a batch, handed out in increasing order to whichever
// thread asks first.
class BatchIndices {
 public:
  explicit BatchIndices(size_t count) : count_(count) {}
  // The next index into *i; false once every index is handed out.
  bool next(size_t* i) {
    *i = next_.fetch_add(1, std::memory_order_relaxed);
    return *i < count_;
  }

 private:
  std::atomic<size_t> next_{0};
  const size_t count_;
};

// What one thread does for a batch: take indices from `indices` until there
// are none left (or it has reason to stop) and run them. Per-thread state
// (a reuse scope, buffers) lives in the call. Must not throw.
using ThreadWork = std::function<void(BatchIndices& indices)>;

// Runs `work` on the caller and on up to threads - 1 threads of a pool kept
// by the library, and returns when every thread that took part has returned.
// The batch is done when its indices are, not when every thread has checked
// in: a thread that gets no core while the others finish (a shared machine)
// joins no more, and idle pool threads sleep instead of spinning. A batch
// started while another one holds the pool runs on its caller alone. Each
// pool thread runs on the CPUs of the process's main thread as they are when
// the pool starts it, whatever the affinity of the caller that starts it.
void run_batch(size_t count, int threads, const ThreadWork& work);

}  // namespace sw
}  // namespace lumeq
