#include "python/file_wait.h"

#include <time.h>

#include <atomic>

namespace lumeq {
namespace python {
namespace {

std::atomic<void (*)()> wait_check{nullptr};

}  // namespace

void set_wait_check(void (*check)()) { wait_check.store(check); }

void run_wait_check() {
  if (void (*const check)() = wait_check.load()) {
    check();
  }
}

void pause_in_wait(std::chrono::microseconds length) {
  const timespec pause{static_cast<time_t>(length.count() / 1000000), static_cast<long>(length.count() % 1000000) * 1000};
  ::nanosleep(&pause, nullptr);  // a signal ends it early: the check comes at once
  run_wait_check();
}

}  // namespace python
}  // namespace lumeq
