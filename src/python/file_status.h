// What a save asks the system about a file and its folder. Container
// runtimes older than statx and faccessat2 filter those calls out (EPERM or
// ENOSYS), so each question falls back to the older calls, and an answer
// they cannot give is said to be unknown rather than guessed.
#pragma once

#include <sys/types.h>

namespace lumeq {
namespace python {

enum class Answer { kNo, kYes, kUnknown };

struct FileStatus {
  mode_t mode = 0;
  nlink_t nlink = 0;
  dev_t device = 0;
  ino_t inode = 0;
  // The inode flags chattr sets; kUnknown when they cannot be read.
  Answer immutable = Answer::kUnknown;
  Answer append_only = Answer::kUnknown;
  // Whether something is mounted over the file; kUnknown without statx,
  // where a rename onto it is refused with EBUSY instead.
  Answer mount_root = Answer::kUnknown;
};

// The status of the file open at `fd`, which may be an O_PATH descriptor
// (its flags are then read through a descriptor opened from it); false,
// errno set, when not even its type can be had.
bool describe(int fd, FileStatus* status);

// Whether the file `name` in the folder open at `folder` grants `mode`
// (W_OK, X_OK...) to this process's effective ids; kUnknown when the name is
// gone, or the system cannot tell.
Answer may_access(int folder, const char* name, int mode);

// Whether `name` in the folder open at `folder` (the name itself, if it is a
// link) is `file`.
bool names_file(int folder, const char* name, const FileStatus& file);

// Whether `a` and `b` describe the same file.
inline bool same_file(const FileStatus& a, const FileStatus& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace python
}  // namespace lumeq
