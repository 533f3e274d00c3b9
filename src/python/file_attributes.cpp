#include "python/file_attributes.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace lumeq {
namespace python {
namespace {

// Reads through `get` (a list of names or a value) into a buffer of the size
// it asks for, asking again when the attribute grew meanwhile. False on an
// error; a file system without extended attributes has none.
template <typename Get>
bool read_sized(Get get, std::string* out) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) {
      out->clear();
      return errno == ENOTSUP;
    }
    out->assign(static_cast<size_t>(size), '\0');
    const ssize_t read = get(size > 0 ? &(*out)[0] : nullptr, out->size());
    if (read >= 0) {
      out->resize(static_cast<size_t>(read));
      return true;
    }
    if (errno != ERANGE) {
      return false;
    }
  }
  return false;
}

bool attribute_names(int fd, std::vector<std::string>* names) {
  std::string list;
  if (!read_sized([fd](char* data, size_t size) { return ::flistxattr(fd, data, size); }, &list)) {
    return false;
  }
  names->clear();
  for (size_t start = 0; start < list.size();) {
    const size_t end = std::min(list.find('\0', start), list.size());
    names->emplace_back(list, start, end - start);
    start = end + 1;
  }
  return true;
}

bool attribute_value(int fd, const std::string& name, std::string* value) {
  return read_sized([fd, &name](char* data, size_t size) { return ::fgetxattr(fd, name.c_str(), data, size); },
                    value);
}

// Makes the extended attributes of `to` those of `from`: each copied unless
// it already holds that value (a security label the system gave both), and
// those `from` lacks removed.
bool copy_extended_attributes(int from, int to) {
  std::vector<std::string> wanted;
  std::vector<std::string> present;
  if (!attribute_names(from, &wanted) || !attribute_names(to, &present)) {
    return false;
  }
  for (const std::string& name : present) {
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() && ::fremovexattr(to, name.c_str()) != 0) {
      return false;
    }
  }
  std::string value;
  std::string held;
  for (const std::string& name : wanted) {
    if (!attribute_value(from, name, &value)) {
      return false;
    }
    const bool same = std::find(present.begin(), present.end(), name) != present.end() &&
                      attribute_value(to, name, &held) && held == value;
    if (!same && ::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool take_attributes(int from, const struct stat& existing, int to) {
  struct stat created;
  // The owner first, since changing it clears set-user-ID bits, and the
  // permission bits last, after an ACL that changes them too.
  return ::fstat(to, &created) == 0 &&
         ((created.st_uid == existing.st_uid && created.st_gid == existing.st_gid) ||
          ::fchown(to, existing.st_uid, existing.st_gid) == 0) &&
         copy_extended_attributes(from, to) && ::fchmod(to, existing.st_mode & 07777) == 0;
}

}  // namespace python
}  // namespace lumeq
