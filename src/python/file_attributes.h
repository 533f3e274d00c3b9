// What a file keeps when a save replaces it by a new one: its owner, its
// permission bits and its extended attributes (an ACL among them).
#pragma once

#include <sys/stat.h>

namespace lumeq {
namespace python {

// Gives the new file open at `to` the owner, the extended attributes (only
// those, so none that the folder's defaults gave it) and the permission bits
// of the file open at `from`, described by `existing`. False when this process
// may not, a replace would then lose them.
bool take_attributes(int from, const struct stat& existing, int to);

}  // namespace python
}  // namespace lumeq
