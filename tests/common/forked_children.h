// Children made by fork(), and how they end. What a thread of the parent
// held at a fork stays held in the child, where that thread does not exist:
// a child that waits for it waits for good, and is caught by a deadline of
// 60 s after its fork (its work takes milliseconds).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include <unistd.h>

namespace lumeq {
namespace testing {

// A child's exit code when it throws.
constexpr int kChildThrew = 125;
// What run_in_child returns for a child that had not ended by its deadline.
constexpr int kChildHung = -1;

// True where a child forked from a process with threads may start none of
// its own: the thread sanitizer ends such a child.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildThreadsRefused = true;
#else
constexpr bool kChildThreadsRefused = false;
#endif

// A way to make a child: fork(), which runs the fork handlers, and the
// ways that run none (_Fork(), where the C library has it, and the raw
// system call).
struct ForkWay {
  const char* name;
  pid_t (*fork)();
  bool runs_handlers;
};

// True where a child made without fork handlers cannot take over a lock a
// thread of its parent held: the thread sanitizer hears of a fork through
// its own handler, and without it still counts the parent's locks as held,
// reporting their take-over as a double lock.
#if defined(__SANITIZE_THREAD__)
constexpr bool kHandlerlessChildrenKeepSanitizerLocks = true;
#else
constexpr bool kHandlerlessChildrenKeepSanitizerLocks = false;
#endif
const std::vector<ForkWay>& fork_ways();

// Forks a child (by `way`) that runs `child` and exits with what it
// returns; the exit code, kChildHung (the child is then killed), or 128 + a
// signal that ended it.
int run_in_child(const std::function<int()>& child, pid_t (*way)() = fork);

struct ForkPlan {
  int children = 0;
  int threads = 0;
  // Run by each of the threads until `stop`; `thread` numbers them from 0.
  std::function<void(int thread, const std::atomic<bool>& stop)> busy;
  // True once the threads have set up what the children use; polled
  // before the first fork. None: at once.
  std::function<bool()> ready;
  // Run by each child, whose exit code it returns.
  std::function<int()> child;
};

struct ForkCounts {
  std::map<int, int> ended;  // children by what run_in_child would return
  int hung() const { return ended.count(kChildHung) ? ended.at(kChildHung) : 0; }
};

// Why fork_while_busy cannot tell a hang of the library in this build, or
// null: the allocator of the address and thread sanitizers keeps locks of
// its own that a child forked while the threads allocate finds held for
// good.
const char* fork_while_busy_unsupported();

// Starts the threads, forks the children one after another while the
// threads run (a few alive at a time, at uneven intervals so that the forks
// fall at every point of the threads' work), then stops the threads and
// waits for every child.
ForkCounts fork_while_busy(const ForkPlan& plan);

}  // namespace testing
}  // namespace lumeq
