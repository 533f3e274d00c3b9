#include "python/file_temporary.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace lumeq {
namespace python {
namespace {

// Names taken by someone else are skipped; with 96 random bits a clash is
// already unheard of, so a handful of tries only guards against bad luck.
constexpr int kAttempts = 16;

// A short name of bounded length, so that a target whose name nears the
// file-name limit still gets a temporary beside it; false when the system
// gives no random bytes.
bool random_name(std::string* name) {
  uint8_t bytes[12];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return false;
  }
  char text[2 * sizeof bytes + 1];
  for (size_t i = 0; i < sizeof bytes; ++i) {
    std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  }
  *name = std::string(".fbz") + text + ".tmp";
  return true;
}

// Links the open file `fd` as `name` in `folder`: through the descriptor
// itself where this process may, else through its /proc entry, which any
// process may use for a file it opened.
int link_descriptor(int fd, int folder, const std::string& name) {
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) {
    return 0;
  }
  if (errno == EEXIST) {
    return -1;
  }
  char own[32];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, own, folder, name.c_str(), AT_SYMLINK_FOLLOW);
}

}  // namespace

int create_temporary(int folder, bool unnamed, mode_t mode, std::string* name) {
  name->clear();
  if (unnamed) {
    return ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!random_name(name)) {
      break;
    }
    const int fd = ::openat(folder, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  name->clear();
  return -1;
}

bool name_temporary(int folder, int fd, std::string* name) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!random_name(name)) {
      break;
    }
    if (link_descriptor(fd, folder, *name) == 0) {
      return true;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  name->clear();
  return false;
}

bool name_if_free(int folder, int fd, std::string* name, const std::string& target) {
  if (name->empty()) {
    return link_descriptor(fd, folder, target) == 0;
  }
  if (::renameat2(folder, name->c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) {
    name->clear();
    return true;
  }
  // Where the file system or a filter refuses such a rename, a second name,
  // and the temporary's own goes at once: while the file has two, another
  // save would take it for a file with other links and write it in place.
  if (errno == EEXIST || ::linkat(folder, name->c_str(), folder, target.c_str(), 0) != 0) {
    return false;
  }
  ::unlinkat(folder, name->c_str(), 0);
  name->clear();
  return true;
}

}  // namespace python
}  // namespace lumeq
