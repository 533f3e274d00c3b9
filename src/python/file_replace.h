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

// Writing failed, or no temporary could be made beside a file that a rename
// would replace.
class FileWriteFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the `size` bytes at `data` as the whole content of the file `path`
// names, symbolic links followed, all of it done relative to the file's
// folder. A new file, or a regular file with no other name, not a mount point,
// in a folder this process may write, is written beside, under no name where
// the file system allows it and a random one otherwise, and renamed over the
// target once complete; the new file has no access for others until it has
// the old one's owner, extended attributes (an ACL among them) and permission
// bits. Anything else (a device node or FIFO, a file with other links, one
// mounted over, in a read-only folder, or whose owner or attributes this
// process cannot give a new file) is truncated and written in place. Whether
// an existing file may be written is asked without opening it for writing.
void write_file(const std::string& path, const char* data, size_t size);

}  // namespace python
}  // namespace lumeq
