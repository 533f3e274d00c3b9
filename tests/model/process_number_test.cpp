// Process and thread numbers: a child, however it was forked, draws numbers
// above every number its ancestors drew before the fork, so the threads it
// inherited the memory of are never taken for its own.
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "common/forked_children.h"
#include "model/child_safe.h"
#include "model/mapping_gate.h"
#include "model/process_number.h"

namespace lumeq {
namespace {

// A number above every one drawn so far in this process: a new thread
// draws it.
uint64_t drawn_now() {
  uint64_t number = 0;
  std::thread([&number] { number = thread_number(); }).join();
  return number;
}

// The numbers of the calling thread, checked against `above` (every number
// drawn in an ancestor before the fork): 0 when right, else which rule
// failed.
int numbers_hold(uint64_t above) {
  const uint64_t process = process_number();
  const uint64_t thread = thread_number();
  if (process <= above) return 1;
  if (thread < process || thread % 2 != 0) return 2;
  if (process_number() != process || thread_number() != thread) return 3;
  if (testing::kChildThreadsRefused) return 0;
  const uint64_t other = drawn_now();
  if (other == thread || other < process) return 4;
  return 0;
}

TEST(ProcessNumber, AChildDrawsAboveItsAncestorsHoweverItWasForked) {
  for (const testing::ForkWay& way : testing::fork_ways()) {
    SCOPED_TRACE(way.name);
    ASSERT_EQ(numbers_hold(0), 0);
    const uint64_t drawn = drawn_now();
    const uint64_t process = process_number();
    const uint64_t thread = thread_number();
    const int met = testing::run_in_child(
        [drawn, way] {
          const int here = numbers_hold(drawn);
          if (here != 0) return here;
          // A grandchild, made the same way, draws above the child.
          // Where the child may start no thread, its own is the last it drew.
          const uint64_t child_drawn = testing::kChildThreadsRefused ? thread_number() : drawn_now();
          return testing::run_in_child([child_drawn] { return numbers_hold(child_drawn); }, way.fork) == 0 ? 0 : 5;
        },
        way.fork);
    EXPECT_EQ(met, 0) << "1: not above the parent; 2: thread below its process or odd; 3: changed; 4: shared; "
                         "5: grandchild";
    EXPECT_EQ(process_number(), process) << "the parent keeps its numbers";
    EXPECT_EQ(thread_number(), thread);
  }
}

// True where the kernel hands a child a page so marked zero-filled.
bool pages_wiped_on_fork() {
#ifdef MADV_WIPEONFORK
  const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return false;
  const bool wipes = madvise(page, size, MADV_WIPEONFORK) == 0;
  munmap(page, size);
  return wipes;
#else
  return false;
#endif
}

// The check runs on every lock and every call: where the kernel wipes pages
// on fork, a child, however it was forked, draws its numbers, takes a lock
// and passes a gate without a system call. Strict seccomp ends the child at
// any call but read, write, exit and sigreturn; it leaves by the raw exit.
TEST(ProcessNumber, AChildTellsItselfApartWithoutASystemCall) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer keeps a child made by fork() from ending under strict seccomp";
#endif
  if (!pages_wiped_on_fork()) GTEST_SKIP() << "the kernel wipes no page on fork: the process id is read";
  static ChildSafeMutex lock;
  MappingGate gate;
  for (const testing::ForkWay& way : testing::fork_ways()) {
    SCOPED_TRACE(way.name);
    const uint64_t parent = process_number();
    static_cast<void>(lock.lock());
    lock.unlock();
    const int code = testing::run_in_child(
        [parent, &gate] {
          if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) return 2;
          const uint64_t process = process_number();
          const bool drawn = process > parent && thread_number() >= process && process_number() == process;
          static_cast<void>(lock.lock());
          lock.unlock();
          gate.enter();
          gate.leave();
          syscall(SYS_exit, drawn ? 0 : 1);
          return 3;
        },
        way.fork);
    EXPECT_EQ(code, 0) << "1: numbers not drawn anew; 2: no seccomp; 137: killed at a system call";
  }
}

}  // namespace
}  // namespace lumeq
