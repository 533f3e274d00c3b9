// Process and thread numbers: a child, however it was forked, draws numbers
// above every number its ancestors drew before the fork, so the threads it
// inherited the memory of are never taken for its own.
#include <gtest/gtest.h>

#include <thread>

#include "common/forked_children.h"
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

}  // namespace
}  // namespace lumeq
