#include "python/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "python/file_attributes.h"
#include "python/file_io.h"
#include "python/file_lock.h"
#include "python/file_place.h"
#include "python/file_status.h"
#include "python/file_temporary.h"

namespace lumeq {
namespace python {
namespace {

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

// What an open of a file the save found takes besides: O_NONBLOCK so that a
// FIFO without a reader is refused at once rather than waited on. No
// O_CREAT: a file whose name went away meanwhile is a changed path, which
// the save looks at again, not a name to create empty.
constexpr int kReopenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// The same with O_CREAT, as open(path, "wb") has it, for the policies on
// files in sticky folders (fs.protected_regular, fs.protected_fifos) that
// apply only with it; the price is that a name removed meanwhile is created
// empty, so it is paid only where those policies may apply.
constexpr int kOpenFlags = kReopenFlags | O_CREAT;

enum class Way { kRefuse, kReplace, kInPlace, kChanged };

// What one look at the path ends in: saved, or the file behind the path
// changed under the save (another save renamed its file over it, or the name
// was removed), which is never a reason to write in place: the save starts
// again from the first look.
enum class Look { kSaved, kChanged };

// Whether a save may write the regular file `file` at `place`, and how.
// Access by effective ids is asked without opening the file for writing,
// which on a layered file system would copy the whole old file up first. An
// answer the system cannot give leads to writing in place, where the open by
// the path itself decides; a name that no longer names the file (removed
// meanwhile) is a changed path.
Way way_for(const Place& place, const FileStatus& file) {
  const Answer writable = may_access(place.folder.get(), place.name.c_str(), W_OK);
  if (file.nlink == 0 || (writable == Answer::kUnknown && !names(place, file))) {
    return Way::kChanged;
  }
  if (file.immutable == Answer::kYes || file.append_only == Answer::kYes || writable == Answer::kNo) {
    return Way::kRefuse;
  }
  // A rename onto a mount point is refused, so a file mounted over is written
  // in place, as one with other links is, whose other names would keep the
  // old content. Nothing can be removed from an append-only folder, not even
  // a temporary that could not be renamed.
  FileStatus folder;
  const bool replaceable = writable == Answer::kYes && file.nlink == 1 && file.mount_root != Answer::kYes &&
                           describe(place.folder.get(), &folder) && folder.append_only == Answer::kNo &&
                           may_access(place.folder.get(), ".", W_OK | X_OK) == Answer::kYes;
  return replaceable ? Way::kReplace : Way::kInPlace;
}

// A temporary in the folder of `place` holding the `size` bytes at `data`,
// on disk, its name (if any) in `temporary`; -1 when none can be made.
// Writing that fails fails the save.
int written_temporary(const Place& place, bool unnamed, mode_t mode, TemporaryName* temporary,
                      const std::string& path, const char* data, size_t size) {
  FileDescriptor written(create_temporary(place.folder.get(), unnamed, mode, &temporary->name));
  if (written.get() >= 0 && (!transfer_all(::write, written.get(), data, size) || ::fsync(written.get()) != 0)) {
    throw FileWriteFailed(path);
  }
  return written.release();
}

// A name given or changed in the folder survives a crash once the folder is
// on disk.
void sync_folder(const Place& place) {
  FileDescriptor folder(::openat(place.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) {
    ::fsync(folder.get());
  }
}

// Whether a rename failed with `error` because the file system or a filter
// has no renames at all.
bool rename_unsupported(int error) { return error == ENOSYS || error == EOPNOTSUPP; }

// Writes beside the file and renames over it once complete, so that a
// failed save leaves the file whole. `from` is the file, open for reading. A
// temporary that cannot be made (no free inode, say) fails the save: writing
// the file in place instead would destroy it when the write then fails.
// False, with the file unchanged, when it must be written in place: the new
// one could not take its owner or attributes, or the rename is refused (a
// mount point, a folder that forbids it).
bool replace(const Place& place, int from, const std::string& path, const char* data, size_t size) {
  struct stat existing;
  if (::fstat(from, &existing) != 0) {
    return false;
  }
  for (const bool unnamed : {true, false}) {
    // No access for others until the temporary is complete and has the
    // file's bits.
    TemporaryName temporary{place.folder.get(), {}};
    FileDescriptor written(written_temporary(place, unnamed, 0600, &temporary, path, data, size));
    if (written.get() < 0) {
      continue;
    }
    if (!take_attributes(from, existing, written.get())) {
      return false;
    }
    if (unnamed && !name_temporary(place.folder.get(), written.get(), &temporary.name)) {
      continue;  // no way to link it here: written again under a name
    }
    if (!written.close()) {
      throw FileWriteFailed(path);
    }
    if (::renameat(place.folder.get(), temporary.name.c_str(), place.folder.get(), place.name.c_str()) != 0) {
      if (errno == EBUSY || errno == EPERM || rename_unsupported(errno)) {
        return false;
      }
      throw FileWriteFailed(path);
    }
    temporary.name.clear();
    sync_folder(place);
    return true;
  }
  throw FileWriteFailed(path);
}

// Whether `path` still reaches the regular file open at `fd`, which it
// opened. A file with no name left was removed as the path was opened, and
// the path now reaches another file or none; one that never had a name (a
// memfd or a deleted file, reached through /proc) is reached again.
bool still_reached(const std::string& path, int fd) {
  struct stat now;
  if (::fstat(fd, &now) != 0 || now.st_nlink > 0) {
    return true;
  }
  FileDescriptor again(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat reached;
  return again.get() >= 0 && ::fstat(again.get(), &reached) == 0 && reached.st_dev == now.st_dev &&
         reached.st_ino == now.st_ino;
}

// Truncates and writes the file open at `file` (for writing), which `path`
// opened, itself: the only way to keep what a rename would lose, or to reach
// a file with no name. A regular file is written in this thread's turn, so
// that saves of it by other processes or threads, which truncate it too, take
// turns, and only while the path reaches it: a file removed meanwhile is
// left to whoever still reads it.
Look write_in_place(FileDescriptor* file, const std::string& path, const char* data, size_t size) {
  struct stat info;
  const bool described = ::fstat(file->get(), &info) == 0;
  const bool regular = described && S_ISREG(info.st_mode);
  std::optional<WriteTurn> turn;
  if (regular) {
    turn.emplace(file->get(), info.st_dev, info.st_ino);
    if (turn->busy()) {
      throw FileLocked(path);
    }
    if (!still_reached(path, file->get())) {
      file->close();
      return Look::kChanged;
    }
  }
  const bool written = described && set_blocking(file->get()) && (!regular || ::ftruncate(file->get(), 0) == 0) &&
                       transfer_all(::write, file->get(), data, size);
  // Closed before the turn ends: the lock goes with the descriptor.
  if (!file->close() || !written) {
    throw FileWriteFailed(path);
  }
  return Look::kSaved;
}

// A save that finds the path changing under it every time gives up after
// this many looks, with nothing written.
constexpr int kLooks = 8;

// Opens `path` for writing, with `flags` besides, and writes in place,
// provided it still opens `file`: the file is truncated only once that is
// known.
Look rewrite(const std::string& path, const FileStatus& file, int flags, const char* data, size_t size) {
  FileDescriptor opened(::open(path.c_str(), O_WRONLY | flags, 0666));
  FileStatus status;
  if (opened.get() < 0 && errno == ENOENT) {
    return Look::kChanged;
  }
  if (opened.get() < 0 || !describe(opened.get(), &status)) {
    throw FileNotWritable(path);
  }
  if (!same_file(status, file)) {
    return Look::kChanged;
  }
  return write_in_place(&opened, path, data, size);
}

// Saves over the regular file open at `file` (for reading), described by
// `status`, which `path` opened, and which `place` names (null when it has
// no name to replace, or the name no longer names it: the open by the path
// tells which).
Look save_existing(const std::string& path, const Place* place, int file, const FileStatus& status,
                   const char* data, size_t size) {
  if (place == nullptr) {
    return rewrite(path, status, kReopenFlags, data, size);
  }
  const Way way = way_for(*place, status);
  if (way == Way::kRefuse) {
    throw FileNotWritable(path);
  }
  if (way == Way::kChanged) {
    return Look::kChanged;
  }
  if (way == Way::kReplace && replace(*place, file, path, data, size)) {
    return Look::kSaved;
  }
  return rewrite(path, status, kReopenFlags, data, size);
}

// Where a file system can give no complete file a free name (no links, no
// renames that refuse to replace), the complete temporary `temporary` is
// renamed to the name of `place`: the rename replaces whatever came there
// meanwhile rather than following it, and the kernel refuses it over another
// user's file in a sticky folder. Where it cannot rename either, the file is
// created at the name, only while nothing has it, and written there, as
// open(path, "wb") would, and removed again if writing fails.
Look name_by_rename(const Place& place, TemporaryName* temporary, const std::string& path, const char* data,
                    size_t size) {
  const int folder = place.folder.get();
  if (::renameat(folder, temporary->name.c_str(), folder, place.name.c_str()) == 0) {
    temporary->name.clear();
    sync_folder(place);
    return Look::kSaved;
  }
  const int refused = errno;
  struct stat named;
  if (::fstatat(folder, place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
    return Look::kChanged;  // something has come at the name: looked at again
  }
  if (!rename_unsupported(refused) && refused != EPERM) {
    throw FileWriteFailed(path);
  }
  FileDescriptor created(
      ::openat(folder, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (created.get() < 0) {
    if (errno == EEXIST) {
      return Look::kChanged;
    }
    throw FileNotWritable(path);
  }
  // Written in its turn, as saves that find it there write it in place.
  FileStatus made;
  const bool described = describe(created.get(), &made);
  try {
    return write_in_place(&created, path, data, size);
  } catch (...) {
    // Removed only while the name is still the file this save made.
    if (described && names(place, made)) {
      ::unlinkat(folder, place.name.c_str(), 0);
    }
    throw;
  }
}

// Saves under the free name of `place`: the complete file is written beside
// and given the name only while no file has it, so that a new file appears
// whole or not at all and a failed save has nothing to remove. It is made
// with the bits an open creating it would give (the umask, the folder's
// default ACL). No temporary at all means no file could be created there.
Look save_new(const Place& place, const std::string& path, const char* data, size_t size) {
  for (const bool unnamed : {true, false}) {
    TemporaryName temporary{place.folder.get(), {}};
    FileDescriptor written(written_temporary(place, unnamed, 0666, &temporary, path, data, size));
    if (written.get() < 0) {
      continue;
    }
    // A temporary with a name is complete once closed; an unnamed one is
    // linked through its descriptor, on disk already.
    if (!unnamed && !written.close()) {
      throw FileWriteFailed(path);
    }
    if (name_if_free(place.folder.get(), unnamed ? written.get() : -1, &temporary.name, place.name)) {
      sync_folder(place);
      return Look::kSaved;
    }
    if (errno == EEXIST) {
      return Look::kChanged;  // another save's file has come meanwhile
    }
    if (!unnamed) {
      return name_by_rename(place, &temporary, path, data, size);
    }
    // No way to link an unnamed file here: written again under a name.
  }
  throw FileNotWritable(path);
}

// Saves to `path`, which the kernel found to name nothing: a free name in
// its folder, or a link to nothing. Only the kernel follows links, from the
// path given, so that its policies on links (fs.protected_symlinks,
// nosymfollow) hold.
Look save_missing(const std::string& path, const char* data, size_t size) {
  Place place;
  if (!folder_and_name(path, &place)) {
    throw FileNotWritable(path);  // no folder to create it in
  }
  struct stat named;
  if (::fstatat(place.folder.get(), place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      throw FileNotWritable(path);
    }
    return save_new(place, path, data, size);
  }
  if (!S_ISLNK(named.st_mode)) {
    return Look::kChanged;  // another save's file has come meanwhile
  }
  // A link to nothing: the kernel follows it and creates the file it names,
  // empty, as open(path, "wb") would; the next look replaces that file.
  FileDescriptor created(::open(path.c_str(), O_RDONLY | kOpenFlags, 0666));
  if (created.get() >= 0) {
    return Look::kChanged;
  }
  // Refused (a link the kernel does not follow, one into a missing folder),
  // unless the link itself has gone meanwhile.
  const bool gone = errno == ENOENT && (::fstatat(place.folder.get(), place.name.c_str(), &named,
                                                  AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(named.st_mode));
  if (!gone) {
    throw FileNotWritable(path);
  }
  return Look::kChanged;
}

// Whether the folder of `place` is sticky: the kernel's policies on files
// there (fs.protected_regular, fs.protected_fifos) may refuse an open of a
// file that open(path, "wb") refuses.
bool in_sticky_folder(const Place& place) {
  struct stat folder;
  return ::fstat(place.folder.get(), &folder) != 0 || (folder.st_mode & S_ISVTX) != 0;
}

// Whether the file `path` reaches, which `place` names (null when no name of
// it was found), may lie in a sticky folder. With no name found, the path
// either ends in a link whose target's folder is not known (no /proc, or a
// descriptor's link), or its own name went away meanwhile: then its own
// folder tells.
bool maybe_in_sticky_folder(const std::string& path, const Place* place) {
  if (place != nullptr) {
    return in_sticky_folder(*place);
  }
  Place own;
  struct stat named;
  if (!folder_and_name(path, &own) ||
      (::fstatat(own.folder.get(), own.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode))) {
    return true;
  }
  return in_sticky_folder(own);
}

// One look at the path, from the first: the kernel follows it as an open
// would, so that every policy on links that refuses an open refuses the save.
Look save_once(const std::string& path, const char* data, size_t size) {
  FileDescriptor probe(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (probe.get() < 0 && errno == ENOENT) {
    return save_missing(path, data, size);
  }
  FileStatus probed;
  if (probe.get() < 0 || !describe(probe.get(), &probed) || S_ISDIR(probed.mode)) {
    throw FileNotWritable(path);
  }
  // The file's folder and name, if it has them. The policies on files in
  // sticky folders apply to the open as they apply to open(path, "wb") where
  // the folder is sticky, or not known.
  Place place;
  const bool placed = find_place(path, probe.get(), probed, &place);
  const int flags = maybe_in_sticky_folder(path, placed ? &place : nullptr) ? kOpenFlags : kReopenFlags;
  // A regular file is opened for reading only, which on a layered file system
  // copies nothing up. Anything else (a FIFO, a device), or a file this
  // process may not read, is opened for writing, by the same path.
  FileDescriptor file;
  FileStatus status;
  if (S_ISREG(probed.mode)) {
    file.reset(::open(path.c_str(), O_RDONLY | flags, 0666));
    if (file.get() < 0 && errno == ENOENT) {
      return Look::kChanged;  // the name went away
    }
  }
  if (file.get() >= 0 && describe(file.get(), &status)) {
    return same_file(status, probed) ? save_existing(path, placed ? &place : nullptr, file.get(), status, data, size)
                                     : Look::kChanged;
  }
  return rewrite(path, probed, flags, data, size);
}

}  // namespace

void write_file(const std::string& path, const char* data, size_t size) {
  for (int look = 0; look < kLooks; ++look) {
    if (save_once(path, data, size) == Look::kSaved) {
      return;
    }
  }
  throw FileWriteFailed(path);
}

}  // namespace python
}  // namespace lumeq
