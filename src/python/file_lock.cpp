#include "python/file_lock.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace lumeq {
namespace python {
namespace {

// Another save of the same file holds the lock for as long as writing a
// model takes, milliseconds to a few seconds on a slow disk; a lock held
// longer belongs to a program that does not let go.
constexpr long kWaitMs = 10000;
constexpr long kFirstPauseMs = 1;
constexpr long kLongestPauseMs = 50;

void pause_ms(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

Locked lock_for_writing(int fd) {
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  // Tried without waiting, then again after pauses that grow: the waiting
  // form of the call has no time limit.
  long waited = 0;
  for (long pause = kFirstPauseMs;; pause = std::min(2 * pause, kLongestPauseMs)) {
    if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) {
      return Locked::kYes;
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      return Locked::kUnsupported;
    }
    if (waited >= kWaitMs) {
      return Locked::kBusy;
    }
    pause_ms(pause);
    waited += pause;
  }
}

}  // namespace python
}  // namespace lumeq
