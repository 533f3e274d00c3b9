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
  // `fd` is the file, open for writing; the lock goes with it when it is
  // closed, the claim when this object is destroyed, which must come after.
  WriteTurn(int fd, dev_t device, ino_t inode);
  ~WriteTurn();
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

  // Whether the wait ended with neither the claim nor the lock held.
  bool busy() const { return !claimed_; }

 private:
  dev_t device_;
  ino_t inode_;
  bool claimed_ = false;
};

}  // namespace python
}  // namespace lumeq
