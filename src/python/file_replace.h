// Writing a file's whole content so that a save that cannot finish leaves
// what the file held, and a finished one keeps what the file had.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace lumeq {
namespace python {

// Nothing was written: the file cannot be opened for writing or created.
class FileNotWritable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writing failed, no temporary could be made beside a file that a rename
// would replace, or the file kept changing under the save.
class FileWriteFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nothing was written: the file is written in place and another program
// kept it locked for longer than a save waits.
class FileLocked : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the `size` bytes at `data` as the whole content of the file `path`
// opens, the kernel following the path as open(path, "wb") would, so that what
// such an open refuses (a link the kernel does not follow, a file in a sticky
// folder it protects) is refused, and what it creates (a missing file, the
// target of a dangling link) is created. A regular file with no other name, not
// a mount point, in a folder this process may write and remove from, is
// replaced: written beside, under no name where the file system allows it and a
// random one otherwise, and renamed over it once complete, all of it relative
// to the file's folder; the new file has no access for others until it has the
// owner, extended attributes (an ACL among them) and permission bits the old
// one has once the new one is written. Anything else (a device node or FIFO, a
// file with other links, one mounted over, in a read-only or append-only
// folder, one with no name to replace, as a memfd reached through
// /proc/self/fd, or whose owner or attributes cannot be read or given to a new
// file) is truncated and written in place, through what the path opens, once
// that is known to be the file looked at, and under a lock on the file, so that
// such saves by several processes or threads take turns. Every step a save
// takes beyond open(path, "wb") and its writes (a temporary, a link, a rename,
// a lock, a flush) that the file system refuses only means that it does not do
// it there: the save falls back to the next way, down to writing in place as
// that open would. Only the storage failing or finding no room for the model's
// own bytes (their temporary, their writes and flush, the rename that gives
// them the name) fails the save, before anything of an existing file is lost.
// Each pause of a wait (for a lease, a lock, a rename) lets the program answer
// a signal; what its handler raises stops the save (python/file_wait.h). A file
// behind the path that changes while the save looks at it (another save
// renaming its own over it, the name removed, the file gone stale) is no reason
// to write in place: the save starts again from the first look, after a short
// pause, and gives up with nothing written once it found the path changed 8
// times. A look that meets again the file with no link left that the look
// before met (a rename over it in progress: btrfs lets the path reach the old
// file for a while) is no new change: the save waits for the rename, and writes
// such a file in place, as open(path, "wb") would, once it has met it for
// longer than a rename takes, or where it is mounted over the name. A file
// found is opened without O_CREAT, except in a sticky folder (or one not
// known), where the kernel's policies on files there want it. A missing file is
// written whole beside its name and given the name only while nothing has it,
// so that it appears whole or not at all; where the file system can give no
// complete file a free name, it is renamed to the name, and where it cannot
// rename or make a temporary, created there and written in place, the temporary
// gone first. The target of a dangling link is created empty by the kernel
// following the link, as open(path, "wb") creates it, then replaced. Whether an
// existing file may be written is asked without opening it for writing, through
// older calls where a filter refuses the newer ones.
void write_file(const std::string& path, const char* data, size_t size);

}  // namespace python
}  // namespace lumeq
