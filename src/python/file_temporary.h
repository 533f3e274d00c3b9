// The temporaries a save writes beside the file it replaces. Where the file
// system allows, a temporary has no name until it is complete, so a save
// killed midway leaves nothing behind; otherwise, and once complete, it is
// named at random, so no one can guess its name and no leftovers of earlier
// saves can take every name a process would try.
#pragma once

#include <sys/types.h>

#include <string>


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

// Gives the complete temporary `name` in `folder` (open at `fd` when
// unnamed, `name` empty) the name `target`, only while no file has that
// name: false, errno EEXIST, when one has it, and another errno when the
// name cannot be given. `name` is cleared once the temporary has no other
// name.
bool name_if_free(int folder, int fd, std::string* name, const std::string& target);

}  // namespace python
}  // namespace lumeq
