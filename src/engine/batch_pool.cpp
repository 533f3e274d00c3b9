#include "engine/batch_pool.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "model/child_safe.h"
#include "model/process_number.h"

namespace lumeq {
namespace sw {
namespace {

// The CPUs the process runs on: those of its main thread, whose id is the
// process's. A thread inherits the affinity of the thread that creates it,
// and the pool's threads are created by whichever thread runs a batch that
// needs them: one pinned to a single CPU would leave the pool on that CPU
// for the life of the process. Each pool thread takes this set instead,
// read as the pool starts it, so that a process which restricts itself
// after loading the library (or a forked worker that pins itself before its
// pool starts) keeps its threads where it runs. Empty when it could not be
// read (the main thread is gone): the threads then keep what they inherit.
cpu_set_t process_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(getpid(), sizeof set, &set) != 0) CPU_ZERO(&set);
  return set;
}

struct Job {
  BatchIndices* indices;
  const ThreadWork* work;
  int wanted;  // threads, the caller included
  // Under the pool's lock:
  int joined;  // threads that took part
  int active;  // those still inside work
};

class Pool {
 public:
  // The process the pool's threads run in (see process_number).
  uint64_t process() const { return process_; }

  void run(size_t count, int threads, const ThreadWork& work) {
    BatchIndices indices(count);
    std::unique_lock<std::mutex> lock(mutex_);
    if (job_ != nullptr) {  // another caller's batch holds the threads
      lock.unlock();
      work(indices);
      return;
    }
    grow(threads - 1);
    Job job{&indices, &work, threads, 1, 1};
    job_ = &job;
    ++job_number_;
    lock.unlock();
    wake_.notify_all();
    work(indices);
    lock.lock();
    // The caller left: the indices are all handed out (or the work stopped
    // for good), so no thread joins from now on.
    job_ = nullptr;
    --job.active;
    done_.wait(lock, [&job] { return job.active == 0; });
  }

 private:
  // Under the lock.
  void grow(int workers) {
    if (static_cast<int>(threads_.size()) >= workers) {
      return;
    }
    const cpu_set_t cpus = process_cpus();
    while (static_cast<int>(threads_.size()) < workers) {
      try {
        threads_.emplace_back([this, cpus] { serve(cpus); });
      } catch (const std::system_error&) {
        return;  // no more threads to be had: the batch runs on those there are
      }
    }
  }

  void serve(const cpu_set_t& cpus) {
    if (CPU_COUNT(&cpus) > 0) sched_setaffinity(0, sizeof cpus, &cpus);
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return job_ != nullptr && job_number_ != seen; });
      seen = job_number_;
      Job& job = *job_;
      if (job.joined >= job.wanted) {
        continue;
      }
      ++job.joined;
      ++job.active;
      lock.unlock();
      (*job.work)(*job.indices);
      lock.lock();
      if (--job.active == 0) {
        done_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  Job* job_ = nullptr;
  uint64_t job_number_ = 0;
  const uint64_t process_ = process_number();
};

// Never destroyed: its threads wait for work until the process ends. A
// child made by fork() has none of them, and starts a pool of its own, whose
// threads take the CPUs of the child as it is when they start. Swapped
// without a lock, which a thread of the parent could have held at the fork.
std::atomic<Pool*> pool{nullptr};

Pool& the_pool() {
  Pool* current = pool.load(std::memory_order_acquire);
  while (current == nullptr || current->process() != process_number()) {
    auto fresh = std::make_unique<Pool>();
    if (pool.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel)) {
      return *fresh.release();
    }
  }
  return *current;
}

}  // namespace

void run_batch(size_t count, int threads, const ThreadWork& work) {
  if (threads <= 1 || count <= 1) {
    BatchIndices indices(count);
    work(indices);
    return;
  }
  the_pool().run(count, threads, work);
}

}  // namespace sw
}  // namespace lumeq
