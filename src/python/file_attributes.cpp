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
// error; with `none_if_unsupported`, a file system without extended
// attributes has none.
template <typename Get>
bool read_sized(Get get, bool none_if_unsupported, std::string* out) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) {
      out->clear();
      return none_if_unsupported && errno == ENOTSUP;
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
  if (!read_sized([fd](char* data, size_t size) { return ::flistxattr(fd, data, size); }, true, &list)) {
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

// A listed attribute whose value cannot be read is an error, not an empty
// value.
bool attribute_value(int fd, const std::string& name, std::string* value) {
  return read_sized([fd, &name](char* data, size_t size) { return ::fgetxattr(fd, name.c_str(), data, size); },
                    false, value);
}

}  // namespace

bool read_attributes(int fd, Attributes* attributes) {
  attributes->extended.clear();
  if (::fstat(fd, &attributes->status) != 0) {
    return false;
  }
  std::vector<std::string> names;
  if (!attribute_names(fd, &names)) {
    return false;
  }
  for (std::string& name : names) {
    std::string value;
    if (!attribute_value(fd, name, &value)) {
      return false;
    }
    attributes->extended.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

bool give_attributes(const Attributes& attributes, int to) {
  const struct stat& existing = attributes.status;
  struct stat created;
  // The owner first, since changing it clears set-user-ID bits, and the
  // permission bits last, after an ACL that changes them too.
  if (::fstat(to, &created) != 0 ||
      ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
       ::fchown(to, existing.st_uid, existing.st_gid) != 0)) {
    return false;
  }
  // Each attribute copied unless the new file holds that value already (a
  // security label the system gave both), and those the old file lacks
  // removed.
  std::vector<std::string> present;
  if (!attribute_names(to, &present)) {
    return false;
  }
  const auto wanted = [&](const std::string& name) {
    return std::any_of(attributes.extended.begin(), attributes.extended.end(),
                       [&](const auto& attribute) { return attribute.first == name; });
  };
  for (const std::string& name : present) {
    if (!wanted(name) && ::fremovexattr(to, name.c_str()) != 0) {
      return false;
    }
  }
  std::string held;
  for (const auto& [name, value] : attributes.extended) {
    const bool same = std::find(present.begin(), present.end(), name) != present.end() &&
                      attribute_value(to, name, &held) && held == value;
    if (!same && ::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
      return false;
    }
  }
  return ::fchmod(to, existing.st_mode & 07777) == 0;
}

}  // namespace python
}  // namespace lumeq
