// State behind a ChildSafeMutex in a forked process, with or without fork
// handlers (fork(), _Fork(), the raw system call): what a thread
// of the parent held at the fork is made afresh and the mutex works again,
// what no thread held is kept, and threads of the child share it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/forked_children.h"
#include "model/child_safe.h"

namespace lumeq {
namespace {

using Values = ChildSafe<std::vector<int>>;

// A thread that holds `values` locked, halfway through changing them, until
// this is destroyed.
class Holder {
 public:
  explicit Holder(Values& values)
      : thread_([this, &values] {
          const auto held = values.lock();
          held->assign({-1});
          std::unique_lock<std::mutex> lock(mutex_);
          holding_ = true;
          changed_.notify_all();
          changed_.wait(lock, [this] { return released_; });
          held->assign({4, 5});
        }) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return holding_; });
  }
  ~Holder() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  std::thread thread_;
};

// 0 when the child finds `expected` in `values`.
int finds(Values& values, const std::vector<int>& expected) { return *values.lock() == expected ? 0 : 1; }

// Threads of the child that all lock `values` at once, the first of them
// finding them held by the parent's thread, each adding 1000 values: 0 when
// all of them are there.
int threads_share(Values& values) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&values, t] {
      for (int i = 0; i < 1000; ++i) values.lock()->push_back(t);
    });
  }
  for (auto& thread : threads) thread.join();
  return values.lock()->size() == 8000 ? 0 : 1;
}

// The child takes the values over and sets them, then a thread of its own
// holds them while it forks in turn: the grandchild finds them afresh too,
// and the child as its thread left them.
int grandchild_finds_them_afresh(Values& values) {
  values.lock()->assign({7});
  int grandchild = 0;
  {
    const Holder holder(values);
    grandchild = testing::run_in_child([&values] { return finds(values, {}); });
  }
  return grandchild != 0 ? 10 + grandchild : finds(values, {4, 5});
}

// Where a thread stands in a take-over stretched by take_over_pause.
enum Pause : int { kOff, kArmed, kPaused, kGoOn };
std::atomic<int> pause_stage{kOff};

// Holds the first thread that takes a mutex over after the pause is armed
// (in the process that armed it) until kGoOn, for a minute at most.
void pause_once() {
  int armed = kArmed;
  if (!pause_stage.compare_exchange_strong(armed, kPaused)) return;
  for (int ms = 0; pause_stage.load() != kGoOn && ms < 60000; ++ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A thread of the child takes over the values its parent's thread held,
// half-written, and stops halfway; meanwhile another thread forks: the
// grandchild finds them afresh too, and the child as its thread set them.
int grandchild_forked_during_a_take_over(Values& values) {
  pause_stage = kArmed;
  take_over_pause = pause_once;
  std::thread taker([&values] { values.lock()->push_back(9); });
  for (int ms = 0; pause_stage.load() != kPaused && ms < 60000; ++ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int grandchild = pause_stage.load() != kPaused ? 20 : testing::run_in_child([&values] { return finds(values, {}); });
  pause_stage = kGoOn;
  taker.join();
  return grandchild != 0 ? 10 + grandchild : finds(values, {9});
}

TEST(ChildSafe, AForkedChildLocksWhatAThreadOfItsParentHeld) {
  struct Case {
    const char* name;
    bool held;  // by a thread of the parent at the fork
    int (*child)(Values& values);
  };
  const Case cases[] = {
      {"held: made afresh", true, [](Values& values) { return finds(values, {}); }},
      {"free: kept", false, [](Values& values) { return finds(values, {1, 2, 3}); }},
      {"held, then threads of the child at once", true, threads_share},
      {"held, then held again at the child's own fork", true, grandchild_finds_them_afresh},
      {"held, then the child's fork amid a take-over", true, grandchild_forked_during_a_take_over},
  };
  for (const Case& c : cases) {
#if defined(__SANITIZE_THREAD__)
    if (c.child == threads_share || c.child == grandchild_finds_them_afresh ||
        c.child == grandchild_forked_during_a_take_over) {
      continue;  // the thread sanitizer refuses threads started after a fork of a process with threads
    }
#endif
    for (const testing::ForkWay& way : testing::fork_ways()) {
      if (testing::kHandlerlessChildrenKeepSanitizerLocks && !way.runs_handlers) continue;
      Values values;
      values.lock()->assign({1, 2, 3});
      std::optional<Holder> holder;
      if (c.held) holder.emplace(values);
      EXPECT_EQ(testing::run_in_child([&] { return c.child(values); }, way.fork), 0) << c.name << ", " << way.name;
      holder.reset();
      // The parent's thread went on as if no fork had been.
      EXPECT_EQ(*values.lock(), c.held ? std::vector<int>({4, 5}) : std::vector<int>({1, 2, 3})) << c.name;
    }
  }
}

// Values made once, kept until exit: each case has its own.
ChildSafeOnce<std::vector<int>> made_before_the_fork, made_at_the_fork, made_after_a_throw;

std::vector<int> make(int value) { return {value}; }

// What a process makes once: a child keeps what its parent made, makes its
// own where a thread of its parent was making it at the fork (instead of
// waiting for that thread for good), and a make that throws keeps nothing.
TEST(ChildSafeOnce, AChildKeepsWhatWasMadeAndMakesWhatWasBeingMade) {
  EXPECT_EQ(made_before_the_fork.get([] { return make(1); }), make(1));
  EXPECT_EQ(testing::run_in_child([] { return made_before_the_fork.get([] { return make(2); }) == make(1) ? 0 : 1; }),
            0);

  std::promise<void> making, forked;
  std::thread maker([&] {
    made_at_the_fork.get([&] {
      making.set_value();
      forked.get_future().wait_for(std::chrono::seconds(60));
      return make(3);
    });
  });
  making.get_future().wait();
  for (const testing::ForkWay& way : testing::fork_ways()) {
    if (testing::kHandlerlessChildrenKeepSanitizerLocks && !way.runs_handlers) continue;
    EXPECT_EQ(testing::run_in_child([] { return made_at_the_fork.get([] { return make(4); }) == make(4) ? 0 : 1; },
                                    way.fork),
              0)
        << way.name << " (-1: left waiting for the parent's thread)";
  }
  forked.set_value();
  maker.join();
  EXPECT_EQ(made_at_the_fork.get([] { return make(5); }), make(3));

  EXPECT_THROW(made_after_a_throw.get([]() -> std::vector<int> { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(made_after_a_throw.get([] { return make(6); }), make(6));
}

// A process that forks from a child, from a child of a child and so on
// counts one more fork each time, and the parent's count stays.
TEST(ChildSafe, EachForkCountsOneGeneration) {
  const uint64_t here = fork_generation();
  EXPECT_EQ(testing::run_in_child([here] {
              return fork_generation() == here + 1 &&
                             testing::run_in_child([here] { return fork_generation() == here + 2 ? 0 : 1; }) == 0
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(fork_generation(), here);
}

}  // namespace
}  // namespace lumeq
