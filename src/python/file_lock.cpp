#include "python/file_lock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "model/child_safe.h"
#include "model/process_number.h"
#include "python/file_io.h"
#include "python/file_wait.h"

namespace lumeq {
namespace python {
namespace {

// Another save of the same file holds the lock for as long as writing a
// model takes, milliseconds to a few seconds on a slow disk; a lock held
// longer belongs to a program that does not let go.
constexpr std::chrono::seconds kWait{10};
constexpr std::chrono::microseconds kFirstPause{1000};
constexpr std::chrono::microseconds kLongestPause{50000};

// The files that threads of this process are writing in place, each with
// the number of the thread writing it. Never destroyed: a thread may still
// be saving while the program ends and the library's statics go.
struct Claim {
  dev_t device;
  ino_t inode;
  uint64_t thread;
};
ChildSafe<std::vector<Claim>>& claims() {
  static auto* const held = new ChildSafe<std::vector<Claim>>();
  return *held;
}

bool claim(dev_t device, ino_t inode) {
  auto held = claims().lock();
  // A claim of a thread of a process this one was forked from is given back
  // by no thread here: it is dropped.
  const uint64_t process = process_number();
  held->erase(std::remove_if(held->begin(), held->end(), [&](const Claim& c) { return c.thread < process; }),
              held->end());
  if (std::any_of(held->begin(), held->end(),
                  [&](const Claim& c) { return c.device == device && c.inode == inode; })) {
    return false;
  }
  held->push_back({device, inode, thread_number()});
  return true;
}

void give_back(dev_t device, ino_t inode) {
  auto held = claims().lock();
  const uint64_t thread = thread_number();
  held->erase(std::remove_if(held->begin(), held->end(),
                             [&](const Claim& c) {
                               return c.device == device && c.inode == inode && c.thread == thread;
                             }),
              held->end());
}

flock whole_file(short type) {
  flock whole = {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return whole;
}

enum class Lock { kTaken, kNotNeeded, kBusy };

// Whether this process is given no such locks at all (a filter refusing
// them): one on a file of its own that no one else can reach is refused too.
bool locks_refused() {
  FileDescriptor own(static_cast<int>(::syscall(SYS_memfd_create, "lock probe", MFD_CLOEXEC)));
  flock whole = whole_file(F_WRLCK);
  return own.get() >= 0 && ::fcntl(own.get(), F_OFD_SETLK, &whole) != 0;
}

// What keeps the lock from being taken: another process's lock (busy), or
// only classic record locks of this process (the classic query leaves out
// the asking process's own locks, and the open-file query names the process
// of a classic lock). Where the queries find nothing, or are refused
// themselves, the lock was let go just then (busy: tried again), unless
// this process is given no locks at all.
Lock in_the_way(int fd) {
  flock others = whole_file(F_WRLCK);
  flock first = whole_file(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &others) == 0 && others.l_type != F_UNLCK) {
    return Lock::kBusy;
  }
  if (::fcntl(fd, F_OFD_GETLK, &first) == 0 && first.l_type != F_UNLCK && others.l_type == F_UNLCK) {
    return first.l_pid == ::getpid() ? Lock::kNotNeeded : Lock::kBusy;
  }
  return locks_refused() ? Lock::kNotNeeded : Lock::kBusy;
}

// Whether the file may be written now: the lock is taken, or it is not
// needed: the file system has no such locks, this process is given none, or
// only its own record locks stand in the way.
Lock lock(int fd) {
  flock whole = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) {
    return Lock::kTaken;
  }
  if (errno == EINTR) {
    return Lock::kBusy;
  }
  if (errno != EAGAIN && errno != EACCES) {
    return Lock::kNotNeeded;
  }
  return in_the_way(fd);
}

}  // namespace

WriteTurn::WriteTurn(int fd, dev_t device, ino_t inode) : fd_(fd), device_(device), inode_(inode) {
  // Tried without waiting, then again after pauses that grow: the waiting
  // form of the lock has no time limit, and a claim no waiting form at all.
  // The claim is given back before each pause, in which a signal handler may
  // run and save the same file itself.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (auto pause = kFirstPause;; pause = std::min(2 * pause, kLongestPause)) {
    if (claim(device_, inode_)) {
      claimed_ = true;
      const Lock taken = lock(fd_);
      if (taken != Lock::kBusy) {
        locked_ = taken == Lock::kTaken;
        return;
      }
      end();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return;
    }
    pause_in_wait(pause);
  }
}

void WriteTurn::end() {
  if (locked_) {
    flock whole = whole_file(F_UNLCK);
    ::fcntl(fd_, F_OFD_SETLK, &whole);
    locked_ = false;
  }
  if (claimed_) {
    give_back(device_, inode_);
    claimed_ = false;
  }
}

}  // namespace python
}  // namespace lumeq
