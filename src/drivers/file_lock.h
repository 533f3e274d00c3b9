// Exclusive use of device files between processes.
#pragma once

namespace lumeq {

// Takes a write record lock on the whole file open at `fd` without waiting.
// Returns 0 on success; the id of the process holding the lock when it is
// known; else -1 with errno set (EINVAL for fd -1). Anything but 0 means the
// file must not be used. Record locks belong to the process: locking again
// from the same process succeeds.
int lock_exclusively(int fd);

}  // namespace lumeq
