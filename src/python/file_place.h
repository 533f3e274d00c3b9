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

// The path of what the link `path` names, as the kernel reads its text:
// relative to the link's folder unless absolute; false when `path` is no
// link.
bool link_target(const std::string& path, std::string* target);

// Whether the name of `place` still names `file`.
bool names(const Place& place, const FileStatus& file);

}  // namespace python
}  // namespace lumeq
