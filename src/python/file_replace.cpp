#include "python/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "python/file_attributes.h"
#include "python/file_io.h"
#include "python/file_temporary.h"

namespace lumeq {
namespace python {
namespace {

// The file `path` names once the symbolic links it ends in are followed, so
// that a save updates a link's target instead of replacing the link. A loop
// of links is left to what follows to refuse.
std::string follow_links(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return path;
    }
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), &target[0], target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) {
      return path;
    }
    target.resize(static_cast<size_t>(length));
    const size_t slash = path.rfind('/');
    path = target[0] == '/' || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
  }
  return path;
}

// The folder a save works in and the target's name there. Working relative to
// the folder keeps every path short: a temporary's name may be longer than the
// target's, whose path may be near the length limit.
struct Place {
  FileDescriptor folder;
  std::string name;
};

void open_place(const std::string& target, const std::string& path, Place* place) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  place->name = slash == std::string::npos ? target : target.substr(slash + 1);
  place->folder.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (place->folder.get() < 0 || place->name.empty()) {  // no folder, or a path ending in a slash
    throw FileNotWritable(path);
  }
}

// Removes the named temporary, if any, when it goes out of scope.
struct TemporaryName {
  int folder;
  std::string name;
  ~TemporaryName() {
    if (!name.empty()) {
      ::unlinkat(folder, name.c_str(), 0);
    }
  }
};

enum class Way { kRefuse, kReplace, kInPlace };

// Whether a save may write the existing file described by `info`, and how.
// Access by effective ids is asked without opening the file for writing,
// which on a layered file system would copy the whole old file up first.
Way way_for(const Place& place, const struct statx& info) {
  const uint64_t attributes = info.stx_attributes & info.stx_attributes_mask;
  if (S_ISDIR(info.stx_mode) || (attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0 ||
      ::faccessat(place.folder.get(), place.name.c_str(), W_OK, AT_EACCESS) != 0) {
    return Way::kRefuse;
  }
  // A rename onto a mount point is refused, so a file mounted over is written
  // in place, as one with other links is, whose other names would keep the old
  // content.
  const bool replaceable = S_ISREG(info.stx_mode) && info.stx_nlink == 1 && (attributes & STATX_ATTR_MOUNT_ROOT) == 0 &&
                           ::faccessat(place.folder.get(), ".", W_OK | X_OK, AT_EACCESS) == 0;
  return replaceable ? Way::kReplace : Way::kInPlace;
}

// Writes beside the target and renames over it once complete, so that a
// failed save leaves an existing file whole and creates no new one. `from` is
// the old file, open for reading, or -1 when there is none. A temporary that
// cannot be made (no free inode, say) fails the save: writing the file in
// place instead would destroy it when the write then fails. False, with the
// target unchanged, when the old file must be written in place: the new one
// could not take its owner or attributes, or the target is a mount point.
bool replace(const Place& place, int from, const std::string& path, const char* data, size_t size) {
  struct stat existing;
  if (from >= 0 && ::fstat(from, &existing) != 0) {
    return false;
  }
  // A new file's temporary gets the bits a plain create gives, showing others
  // no more than the saved file will; an existing file's shows them nothing
  // until it is complete and has that file's bits.
  const mode_t mode = from >= 0 ? 0600 : 0666;
  for (const bool unnamed : {true, false}) {
    TemporaryName temporary{place.folder.get(), {}};
    FileDescriptor file(create_temporary(place.folder.get(), unnamed, mode, &temporary.name));
    if (file.get() < 0) {
      continue;
    }
    if (!transfer_all(::write, file.get(), data, size) || ::fsync(file.get()) != 0) {
      throw FileWriteFailed(path);
    }
    if (from >= 0 && !take_attributes(from, existing, file.get())) {
      return false;
    }
    if (unnamed && !name_temporary(place.folder.get(), file.get(), &temporary.name)) {
      continue;  // no way to link it here: written again under a name
    }
    if (!file.close()) {
      throw FileWriteFailed(path);
    }
    if (::renameat(place.folder.get(), temporary.name.c_str(), place.folder.get(), place.name.c_str()) != 0) {
      if (errno == EBUSY && from >= 0) {
        return false;
      }
      throw FileWriteFailed(path);
    }
    temporary.name.clear();
    // The rename itself survives a crash once the folder is on disk.
    FileDescriptor folder(::openat(place.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
      ::fsync(folder.get());
    }
    return true;
  }
  if (from >= 0) {
    throw FileWriteFailed(path);
  }
  throw FileNotWritable(path);
}

// Truncates and writes the file itself: the only way to keep what a rename
// would lose.
void write_in_place(const Place& place, const std::string& path, const char* data, size_t size) {
  FileDescriptor file(
      ::openat(place.folder.get(), place.name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info;
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0) {
    throw FileNotWritable(path);
  }
  const bool written = set_blocking(file.get()) && (!S_ISREG(info.st_mode) || ::ftruncate(file.get(), 0) == 0) &&
                       transfer_all(::write, file.get(), data, size);
  if (!file.close() || !written) {
    throw FileWriteFailed(path);
  }
}

}  // namespace

void write_file(const std::string& path, const char* data, size_t size) {
  Place place;
  open_place(follow_links(path), path, &place);
  struct statx info;
  if (::statx(place.folder.get(), place.name.c_str(), 0, STATX_BASIC_STATS, &info) != 0) {
    if (errno != ENOENT) {
      throw FileNotWritable(path);
    }
    replace(place, -1, path, data, size);
    return;
  }
  const Way way = way_for(place, info);
  if (way == Way::kRefuse) {
    throw FileNotWritable(path);
  }
  if (way == Way::kReplace) {
    // Read for its extended attributes only: opening it for reading copies
    // nothing up.
    FileDescriptor old(::openat(place.folder.get(), place.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (old.get() >= 0 && replace(place, old.get(), path, data, size)) {
      return;
    }
  }
  write_in_place(place, path, data, size);
}

}  // namespace python
}  // namespace lumeq
