#include "model/process_number.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <thread>

#include "model/child_safe.h"

namespace lumeq {
namespace {

// Inherited by every child as it stands at the fork.
std::atomic<uint64_t> drawn{0};

uint64_t draw() { return drawn.fetch_add(2, std::memory_order_relaxed) + 2; }

// Who drew this process's number. `stamp` names the process that drew it,
// shifted left by one; its lowest bit is set while a thread of that process
// draws. On a wiped page every child finds zero, so a stamp there can only
// have been written by this process and need not say which it is: it is
// kWipedStamp. Elsewhere it is the process's id and fork generation. A
// child finds zero or its parent's stamp, which is not its own, and draws
// anew; a thread of the parent that was drawing at the fork does not exist
// there, and so cannot keep the child waiting.
struct Mark {
  std::atomic<uint64_t> stamp{0};
  std::atomic<uint64_t> number{0};
};

constexpr uint64_t kDrawing = 1;
constexpr uint64_t kWipedStamp = 2;

Mark unwiped;

// Made by the first caller, without a lock (a child may be forked at any
// moment); a caller that loses the race gives its page back.
std::atomic<Mark*> wiped{nullptr};

Mark& mark() {
  if (Mark* made = wiped.load(std::memory_order_acquire)) return *made;
  const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return unwiped;
#ifdef MADV_WIPEONFORK
  const bool wipes = madvise(page, size, MADV_WIPEONFORK) == 0;
#else
  const bool wipes = false;
#endif
  Mark* made = wipes ? new (page) Mark() : &unwiped;
  Mark* seen = nullptr;
  if (!wiped.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) made = seen;
  if (made != page) munmap(page, size);
  return *made;
}

// Asks the kernel only where the page is not wiped: the process check runs
// on every lock and every call.
uint64_t stamp_here(const Mark& here) {
  if (&here != &unwiped) return kWipedStamp;
  return (static_cast<uint64_t>(getpid()) << 32 | static_cast<uint32_t>(fork_generation())) << 1;
}

}  // namespace

uint64_t process_number() {
  Mark& here = mark();
  const uint64_t stamp = stamp_here(here);
  for (;;) {
    uint64_t seen = here.stamp.load(std::memory_order_acquire);
    if (seen == stamp) return here.number.load(std::memory_order_relaxed);
    if (seen == (stamp | kDrawing)) {
      // Another thread of this process draws, for a few instructions.
      std::this_thread::yield();
      continue;
    }
    if (here.stamp.compare_exchange_weak(seen, stamp | kDrawing, std::memory_order_acquire)) {
      const uint64_t number = draw();
      here.number.store(number, std::memory_order_relaxed);
      here.stamp.store(stamp, std::memory_order_release);
      return number;
    }
  }
}

uint64_t thread_number() {
  // Plain values: a thread-local with no constructor needs no guard that a
  // child could find taken.
  thread_local uint64_t process = 0;
  thread_local uint64_t number = 0;
  const uint64_t now = process_number();
  if (process != now) {
    number = draw();
    process = now;
  }
  return number;
}

void skip_numbers_to(uint64_t next) {
  // The counter stays even, as every number drawn must be.
  const uint64_t last = (next & ~uint64_t{1}) - 2;
  uint64_t seen = drawn.load(std::memory_order_relaxed);
  while (next >= 2 && seen < last && !drawn.compare_exchange_weak(seen, last, std::memory_order_relaxed)) {
  }
}

}  // namespace lumeq
