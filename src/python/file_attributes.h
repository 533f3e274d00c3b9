// What a file keeps when a save replaces it by a new one: its owner, its
// permission bits and its extended attributes (an ACL among them).
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace lumeq {
namespace python {

// What a replaced file keeps.
struct Attributes {
  struct stat status;
  // Extended attributes, name and value.
  std::vector<std::pair<std::string, std::string>> extended;
};

// Reads the attributes of the file open at `fd`; false, errno set, when
// they cannot be read.
bool read_attributes(int fd, Attributes* attributes);

// Gives the new file open at `to` the owner, the extended attributes (only
// those, so none that the folder's defaults gave it) and the permission bits
// of `attributes`. False when this process may not: a replace would then
// lose them.
bool give_attributes(const Attributes& attributes, int to);

}  // namespace python
}  // namespace lumeq
