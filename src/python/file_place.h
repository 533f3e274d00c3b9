// Where a save may replace the file a path opens: the folder holding it and
// its name there, found after the kernel has followed the path, so that the
// kernel's policies on links (protected_symlinks, nosymfollow) hold for a
// save as for an open.
#pragma once

#include <string>

#include "python/file_io.h"
#include "python/file_status.h"

namespace lumeq {
namespace python {

// The folder a save works in and the file's name there. Working relative to
// the folder keeps every path short: a temporary's name may be longer than
// the file's, whose path may be near the length limit.
struct Place {
  FileDescriptor folder;
  std::string name;
};

// The folder and name that name `file`, the file `path` opens (open at
// `fd`), such that the path reaches that name again once the file is
// replaced; false when there is none: a file with no name (a memfd, a
// deleted or never-linked file, a pipe), one reached through a process's
// descriptor link, whose target a rename does not change, or one whose name
// cannot be had (no /proc).
bool find_place(const std::string& path, int fd, const FileStatus& file, Place* place);

// The folder of `path` (the text up to its last slash), opened with the
// kernel following it, and its last component as the name; false for a path
// ending in a slash or whose folder cannot be opened.
bool folder_and_name(const std::string& path, Place* place);

// Whether the name of `place` still names `file`.
bool names(const Place& place, const FileStatus& file);

}  // namespace python
}  // namespace lumeq
