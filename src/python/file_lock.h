// Serialises the saves that write one file in place: two truncating and
// writing it at once would each leave their writes after the other's
// truncation, a file that is neither model.
#pragma once

#include <sys/types.h>

namespace lumeq {
namespace python {

// This thread's turn to write one regular file in place, taken on
// construction and held for as long as the object lives.
//
// Threads of this process take turns by a claim on the file that the
// process keeps; other processes by a write lock on the whole file that
// belongs to the open file (not the process), which classic record locks of
// other programs exclude. A classic lock that this process itself holds on
// the file is its own business, as it is for open(path, "wb"): it neither
// delays nor refuses the save, which then writes under the claim alone. A
// file system without such locks leaves the save to go on under the claim.
// Waits a bounded time for a claim or lock held elsewhere; busy() after it.
class WriteTurn {
 public:
  // `fd` is the file, open for writing; the turn must end before it is
  // closed.
  WriteTurn(int fd, dev_t device, ino_t inode);
  ~WriteTurn() { end(); }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

  // Whether the wait ended with neither the claim nor the lock held.
  bool busy() const { return !claimed_; }

  // Ends the turn, once: the lock is let go through the descriptor, not
  // left to its closing, since a child forked meanwhile holds a copy of the
  // descriptor and with it the lock, for as long as it lives; then the
  // claim is given back.
  void end();

 private:
  int fd_;
  dev_t device_;
  ino_t inode_;
  bool claimed_ = false;
  bool locked_ = false;
};

}  // namespace python
}  // namespace lumeq
