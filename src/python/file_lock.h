// Serialises the saves that write one file in place: two truncating and
// writing it at once would each leave their writes after the other's
// truncation, a file that is neither model.
#pragma once

namespace lumeq {
namespace python {

enum class Locked { kYes, kUnsupported, kBusy };

// Takes a write lock on the whole regular file open for writing at `fd`, for
// as long as that descriptor stays open. The lock belongs to the open file,
// not the process, so threads of one process exclude each other as processes
// do, and classic record locks of other programs are respected. Waits a
// bounded time for a lock held elsewhere (kBusy after it); kUnsupported where
// the file system has no such locks, which leaves the save to go on as
// before.
Locked lock_for_writing(int fd);

}  // namespace python
}  // namespace lumeq
