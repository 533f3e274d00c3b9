// The temporaries a save writes beside the file it replaces. Where the file
// system allows, a temporary has no name until it is complete, so a save
// killed midway leaves nothing behind; otherwise, and once complete, it is
// named at random, so no one can guess its name and no leftovers of earlier
// saves can take every name a process would try.
#pragma once

#include <sys/types.h>

#include <string>

#include "python/file_status.h"

namespace lumeq {
namespace python {

// A new empty regular file with permission bits `mode` (before the umask),
// open for writing, in the folder open at `folder`; -1 when none can be made.
// With `unnamed` it is created with no name in the folder, `*name` left
// empty; without, under a fresh random name stored in `*name`.
int create_temporary(int folder, bool unnamed, mode_t mode, std::string* name);

// Links the unnamed temporary open at `fd` into `folder` under a fresh random
// name, stored in `*name`; false when it cannot be linked.
bool name_temporary(int folder, int fd, std::string* name);

// Removes the file `name` in `folder` if it is `file`, and no other file even
// while other processes rename theirs over that name: the name is first moved
// aside to a fresh random one, and what was moved goes back unless it is
// `file`, or unless a newer file has taken the name meanwhile, which would
// have replaced it anyway.
void remove_if_same(int folder, const std::string& name, const FileStatus& file);

}  // namespace python
}  // namespace lumeq
