#include "common/forked_children.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lumeq {
namespace testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDeadline{60};
// Children alive at once, hung ones included: a few more than the cores, so
// that the forks go on while children run.
constexpr size_t kLive = 24;

struct Child {
  pid_t pid;
  Clock::time_point forked;
};

Child fork_child(const std::function<int()>& child, pid_t (*way)() = fork) {
  const pid_t pid = way();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    int code = kChildThrew;
    try {
      code = child();
    } catch (...) {
    }
    _exit(code);
  }
  return {pid, Clock::now()};
}

// Copies the process without the C library: no fork handler runs.
pid_t raw_fork() {
#ifdef SYS_fork
  return static_cast<pid_t>(syscall(SYS_fork));
#else
  return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}

// How `child` ended, when it did: its exit code, kChildHung once past its
// deadline (it is then killed), or 128 + the signal that ended it.
bool ended(const Child& child, int* how) {
  int status = 0;
  pid_t pid = waitpid(child.pid, &status, WNOHANG);
  if (pid == 0 && Clock::now() - child.forked > kDeadline) {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
    *how = kChildHung;
    return true;
  }
  if (pid != child.pid) {
    return false;
  }
  *how = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

// Counts the children that ended and drops them from `live`; with `all`,
// returns only when none is left, else once fewer than kLive are.
void reap(std::vector<Child>* live, ForkCounts* counts, bool all) {
  for (;;) {
    for (size_t i = 0; i < live->size();) {
      int how = 0;
      if (ended((*live)[i], &how)) {
        ++counts->ended[how];
        (*live)[i] = live->back();
        live->pop_back();
      } else {
        ++i;
      }
    }
    if (live->empty() || (!all && live->size() < kLive)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The plan's threads, running while this lives.
class Busy {
 public:
  explicit Busy(const ForkPlan& plan) {
    for (int t = 0; t < plan.threads; ++t) {
      threads_.emplace_back([&plan, this, t] { plan.busy(t, stop_); });
    }
  }
  ~Busy() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace

const char* fork_while_busy_unsupported() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return "the sanitizer's allocator can be left locked in a child forked while threads allocate";
#else
  return nullptr;
#endif
}

const std::vector<ForkWay>& fork_ways() {
  static const std::vector<ForkWay> ways = {
      {"fork()", fork, true},
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
      {"_Fork()", _Fork, false},
#endif
      {"the raw system call", raw_fork, false},
  };
  return ways;
}

int run_in_child(const std::function<int()>& child, pid_t (*way)()) {
  const Child forked = fork_child(child, way);
  int how = 0;
  while (!ended(forked, &how)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return how;
}

ForkCounts fork_while_busy(const ForkPlan& plan) {
  ForkCounts counts;
  std::vector<Child> live;
  {
    const Busy busy(plan);
    while (plan.ready && !plan.ready()) {
      std::this_thread::yield();
    }
    for (int n = 0; n < plan.children; ++n) {
      // 0.2 to 1.3 ms apart: no fixed phase with the threads' work.
      std::this_thread::sleep_for(std::chrono::microseconds(200 + 100 * (n * 7 % 12)));
      live.push_back(fork_child(plan.child));
      reap(&live, &counts, false);
    }
  }
  reap(&live, &counts, true);
  return counts;
}

}  // namespace testing
}  // namespace lumeq
