// A point where a thread of a test's board stops once, holding nothing of
// the board's, until the test releases it (or for a minute at most, so that
// a failing test ends): the test acts while that thread is known to be
// there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace lumeq {
namespace test {

class StallPoint {
 public:
  explicit StallPoint(bool armed = true) : armed_(armed) {}

  // In the board's thread: stops there the first time it is reached armed.
  void reach() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!armed_ || stalled_) return;
    stalled_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
  }
  // Arms the point, and returns once a thread stops there.
  bool wait_stalled() {
    std::unique_lock<std::mutex> lock(mutex_);
    armed_ = true;
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return stalled_; });
  }
  void release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_;
  bool stalled_ = false;
  bool released_ = false;
};

}  // namespace test
}  // namespace lumeq
