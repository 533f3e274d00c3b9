#include "python/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>

#include "python/file_attributes.h"
#include "python/file_io.h"
#include "python/file_lock.h"
#include "python/file_place.h"
#include "python/file_status.h"
#include "python/file_temporary.h"
#include "python/file_wait.h"

namespace lumeq {
namespace python {
namespace {

// Removes the named temporary, if any, when it goes out of scope.
struct TemporaryName {
  int folder;
  std::string name;
  ~TemporaryName() { remove(); }
  void remove() {
    if (!name.empty()) {
      ::unlinkat(folder, name.c_str(), 0);
      name.clear();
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

// How long the kernel gives a lease holder to let go before it breaks the
// lease itself (fs.lease-break-time), and a little more.
std::chrono::seconds lease_break_time() {
  long seconds = 45;
  if (FILE* setting = std::fopen("/proc/sys/fs/lease-break-time", "re")) {
    if (std::fscanf(setting, "%ld", &seconds) != 1) {
      seconds = 45;
    }
    std::fclose(setting);
  }
  return std::chrono::seconds(std::max(seconds, 0L) + 1);
}

// Opens `path` with `flags`, O_NONBLOCK among them. A file another program
// holds a lease on (as file servers do) answers such an open EWOULDBLOCK,
// and the kernel tells the holder to give way: the open is tried again,
// still without blocking (the name may meanwhile be a FIFO no one writes),
// until the holder lets go or the kernel breaks the lease, as open(path,
// "wb") waits for it.
int open_path(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd >= 0 || errno != EWOULDBLOCK) {
    return fd;
  }
  const auto end = std::chrono::steady_clock::now() + lease_break_time();
  for (std::chrono::microseconds pause{100}; fd < 0 && errno == EWOULDBLOCK && std::chrono::steady_clock::now() < end;
       pause = std::min(2 * pause, std::chrono::microseconds{50000})) {
    pause_in_wait(pause);
    fd = ::open(path.c_str(), flags, 0666);
  }
  return fd;
}

enum class Way { kRefuse, kReplace, kInPlace, kChanged, kUnlinked };

// What one look at the path ends in: saved; the file behind the path
// changed under the save (another save renamed its file over it, the name
// was removed, the file went stale); or the path still reached a file with
// no link left, which a rename over it is replacing (btrfs lets the path
// reach the old file for a while). A changed path is never a reason to write
// in place: the save starts again from the first look.
enum class Look { kSaved, kChanged, kUnlinked };

// Whether a call on a file failed because the file went away under it: its
// name removed (ENOENT), or replaced on a file system that then calls the
// file stale (ESTALE: network file systems, FUSE mounts).
bool went_away(int error) { return error == ENOENT || error == ESTALE; }

// Whether a step failed because the storage did, or has no room: a failed
// save, where any other refusal of a step the save adds (a rename, a link, a
// temporary) only means that the file system does not do it.
bool storage_failed(int error) { return error == ENOSPC || error == EDQUOT || error == EIO; }

// Whether a call that failed with `error` on the file `file`, which the save
// opened through `path`, failed because the file went away: the error says
// so, and the path no longer reaches that file. The same error from a file
// the path still reaches says nothing of the path: the step is refused.
bool moved_on(int error, const std::string& path, const FileStatus& file) {
  if (!went_away(error)) {
    return false;
  }
  FileDescriptor reached(::open(path.c_str(), O_PATH | O_CLOEXEC));
  FileStatus status;
  if (reached.get() < 0 || !describe(reached.get(), &status)) {
    return went_away(errno);
  }
  return !same_file(status, file);
}

// Whether a save may write the regular file `file` at `place`, and how.
// Access by effective ids is asked without opening the file for writing,
// which on a layered file system would copy the whole old file up first. An
// answer the system cannot give leads to writing in place, where the open by
// the path itself decides; a name that no longer names the file (removed
// meanwhile) is a changed path.
Way way_for(const Place& place, const FileStatus& file, bool unlinked_in_place) {
  // A file with no link left that its name still reaches is being renamed
  // over, unless `unlinked_in_place` says that it has been for too long: a
  // file system that counts no links on files. On one that counts none on
  // folders either, or mounted over the name (a bind-mounted file whose
  // source was replaced), it is written in place, as open(path, "wb")
  // writes it.
  FileStatus folder;
  const bool folder_known = describe(place.folder.get(), &folder);
  if (file.nlink == 0 && folder_known && folder.nlink > 0 && file.mount_root != Answer::kYes &&
      !unlinked_in_place) {
    return Way::kUnlinked;
  }
  const Answer writable = may_access(place.folder.get(), place.name.c_str(), W_OK);
  if (writable == Answer::kUnknown && !names(place, file)) {
    return Way::kChanged;
  }
  if (file.immutable == Answer::kYes || file.append_only == Answer::kYes || writable == Answer::kNo) {
    return Way::kRefuse;
  }
  // A rename onto a mount point is refused, so a file mounted over is written
  // in place, as one with other links is, whose other names would keep the
  // old content. Nothing can be removed from an append-only folder, not even
  // a temporary that could not be renamed.
  const bool replaceable = writable == Answer::kYes && file.nlink == 1 && file.mount_root != Answer::kYes &&
                           folder_known && folder.append_only == Answer::kNo &&
                           may_access(place.folder.get(), ".", W_OK | X_OK) == Answer::kYes;
  return replaceable ? Way::kReplace : Way::kInPlace;
}

// Writes the `size` bytes at `data` to the file open at `fd`; false on an
// error. A write that a signal cuts short (into a pipe whose reader is
// slow, on a FUSE mount), with nothing or only part written, lets the
// program answer the signal before the next one may block again, as
// Python's own writes do.
bool write_all(int fd, const char* data, size_t size) {
  const auto write = [](int to, const char* bytes, size_t count) {
    const ssize_t done = ::write(to, bytes, count);
    if (done < 0 ? errno == EINTR : static_cast<size_t>(done) < count) {
      const int error = errno;
      run_wait_check();
      errno = error;
    }
    return done;
  };
  return transfer_all(write, fd, data, size);
}

// Flushes the file open at `fd` to disk; false only where the storage
// failed. A file system that cannot flush (EINVAL, EROFS...) writes as
// open(path, "wb") writes there.
bool synced(int fd) { return ::fsync(fd) == 0 || !storage_failed(errno); }

// A temporary in the folder of `place` holding the `size` bytes at `data`,
// on disk, its name (if any) in `temporary` and its identity in `*made`;
// -1, errno set, when none can be made. Writing that fails fails the save.
int written_temporary(const Place& place, bool unnamed, mode_t mode, TemporaryName* temporary, FileStatus* made,
                      const std::string& path, const char* data, size_t size) {
  FileDescriptor written(create_temporary(place.folder.get(), unnamed, mode, &temporary->name));
  if (written.get() < 0) {
    return -1;
  }
  if (!write_all(written.get(), data, size) || !synced(written.get())) {
    throw FileWriteFailed(path);
  }
  struct stat info;
  if (::fstat(written.get(), &info) == 0) {
    made->device = info.st_dev;
    made->inode = info.st_ino;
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

// Where a rename of the temporary `temporary`, the file `made`, onto the
// name of `place` that failed left things: done after all (a reply lost on
// the way), refused with both names as they were (the name still naming
// `old`, or nothing when `old` is null), or changed by someone else
// meanwhile.
enum class Rename { kDone, kRefused, kChanged };
Rename after_refused_rename(const Place& place, const std::string& temporary, const FileStatus& made,
                            const FileStatus* old) {
  if (names(place, made)) {
    return Rename::kDone;
  }
  struct stat named;
  const bool as_it_was = old != nullptr ? names(place, *old)
                                        : ::fstatat(place.folder.get(), place.name.c_str(), &named,
                                                    AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  return as_it_was && names_file(place.folder.get(), temporary.c_str(), made) ? Rename::kRefused : Rename::kChanged;
}

// Renames the complete temporary `temporary`, the file `made`, over the name
// of `place`, which names `old` (or nothing, when null). kSaved once it
// has the name; kChanged when the name changed meanwhile; kUnlinked, with
// the temporary removed, when the file system refuses the rename and left
// both names as they were (a mount point, a folder that forbids it, a FUSE
// or union mount that answers EXDEV): the caller writes in place instead.
// The storage failing fails the save.
Look rename_over(const Place& place, TemporaryName* temporary, const FileStatus& made, const FileStatus* old,
                 const std::string& path) {
  const int folder = place.folder.get();
  const bool renamed = ::renameat(folder, temporary->name.c_str(), folder, place.name.c_str()) == 0;
  const int refused = errno;
  const Rename outcome = renamed ? Rename::kDone : after_refused_rename(place, temporary->name, made, old);
  if (outcome == Rename::kDone) {
    temporary->name.clear();
    sync_folder(place);
    return Look::kSaved;
  }
  if (outcome == Rename::kRefused && storage_failed(refused)) {
    throw FileWriteFailed(path);
  }
  temporary->remove();
  return outcome == Rename::kRefused ? Look::kUnlinked : Look::kChanged;
}

// What a replace ends in: saved, the path changed, or the file is to be
// written in place.
enum class Replaced { kSaved, kChanged, kInPlace };

// Writes beside the file and renames over it once complete, so that a
// failed save leaves the file whole. `from` is the file, open for reading,
// described by `old`. What the new file takes of it (owner, mode, extended
// attributes) is read once the new file is complete, so that what another
// program set on it while the save wrote (a chmod, a revoked ACL grant)
// stays; what was read before writing serves only where the old file went
// away meanwhile (another save replacing it on a FUSE or network mount that
// then calls it stale). A temporary that finds no room (no free inode, say)
// fails the save: writing the file in place instead would destroy it when
// the write then fails. The file is to be written in place, unchanged,
// keeping what its inode has, when its attributes cannot be read or given
// to the new one, whatever the answer (an rclone mount answers EIO to every
// attribute call), when no temporary can be made for another reason, or
// when the rename is refused.
Replaced replace(const Place& place, int from, const FileStatus& old, const std::string& path, const char* data,
                 size_t size) {
  Attributes before;
  if (!read_attributes(from, &before)) {
    return moved_on(errno, path, old) ? Replaced::kChanged : Replaced::kInPlace;
  }
  for (const bool unnamed : {true, false}) {
    // No access for others until the temporary is complete and has the
    // file's bits.
    TemporaryName temporary{place.folder.get(), {}};
    FileStatus made;
    FileDescriptor written(written_temporary(place, unnamed, 0600, &temporary, &made, path, data, size));
    if (written.get() < 0) {
      if (unnamed) {
        continue;
      }
      if (storage_failed(errno)) {
        throw FileWriteFailed(path);
      }
      return Replaced::kInPlace;
    }
    Attributes now;
    const bool read_now = read_attributes(from, &now);
    if ((!read_now && !went_away(errno)) || !give_attributes(read_now ? now : before, written.get())) {
      return Replaced::kInPlace;
    }
    if (unnamed && !name_temporary(place.folder.get(), written.get(), &temporary.name)) {
      continue;  // no way to link it here: written again under a name
    }
    if (!written.close()) {
      throw FileWriteFailed(path);
    }
    switch (rename_over(place, &temporary, made, &old, path)) {
      case Look::kSaved:
        return Replaced::kSaved;
      case Look::kChanged:
        return Replaced::kChanged;
      case Look::kUnlinked:
        return Replaced::kInPlace;
    }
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
// left to whoever still reads it. A file that goes stale while written was
// replaced by another's meanwhile: the path changed. `status` describes the
// file.
Look write_in_place(FileDescriptor* file, const FileStatus& status, const std::string& path, const char* data,
                    size_t size) {
  const bool regular = S_ISREG(status.mode);
  std::optional<WriteTurn> turn;
  if (regular) {
    turn.emplace(file->get(), status.device, status.inode);
    if (turn->busy()) {
      throw FileLocked(path);
    }
    if (!still_reached(path, file->get())) {
      return Look::kChanged;  // the turn ends before the descriptor closes
    }
  }
  // O_NONBLOCK, which the open took for a FIFO's sake, changes nothing for
  // a regular file: one that cannot be cleared is no reason to fail.
  const bool written = (set_blocking(file->get()) || regular) && (!regular || ::ftruncate(file->get(), 0) == 0) &&
                       write_all(file->get(), data, size);
  int error = written ? 0 : errno;
  if (turn) {
    turn->end();
  }
  if (!file->close() && error == 0) {
    error = errno;
  }
  if (error == 0) {
    return Look::kSaved;
  }
  if (moved_on(error, path, status)) {
    return Look::kChanged;
  }
  throw FileWriteFailed(path);
}

// Opens `path` for writing, with `flags` besides, and writes in place,
// provided it still opens `file`: the file is truncated only once that is
// known.
Look rewrite(const std::string& path, const FileStatus& file, int flags, const char* data, size_t size) {
  FileDescriptor opened(open_path(path, O_WRONLY | flags));
  if (opened.get() < 0) {
    if (went_away(errno)) {
      return Look::kChanged;
    }
    throw FileNotWritable(path);
  }
  FileStatus status;
  if (!describe(opened.get(), &status)) {
    if (moved_on(errno, path, file)) {
      return Look::kChanged;
    }
    throw FileNotWritable(path);
  }
  if (!same_file(status, file)) {
    return Look::kChanged;
  }
  return write_in_place(&opened, status, path, data, size);
}

// Saves over the regular file open at `file` (for reading), described by
// `status`, which `path` opened, and which `place` names (null when it has
// no name to replace, or the name no longer names it: the open by the path
// tells which).
Look save_existing(const std::string& path, const Place* place, int file, const FileStatus& status,
                   bool unlinked_in_place, const char* data, size_t size) {
  if (place == nullptr) {
    return rewrite(path, status, kReopenFlags, data, size);
  }
  switch (way_for(*place, status, unlinked_in_place)) {
    case Way::kRefuse:
      throw FileNotWritable(path);
    case Way::kChanged:
      return Look::kChanged;
    case Way::kUnlinked:
      return Look::kUnlinked;
    case Way::kReplace:
      switch (replace(*place, file, status, path, data, size)) {
        case Replaced::kSaved:
          return Look::kSaved;
        case Replaced::kChanged:
          return Look::kChanged;
        case Replaced::kInPlace:
          break;
      }
      break;
    case Way::kInPlace:
      break;
  }
  return rewrite(path, status, kReopenFlags, data, size);
}

// Where no complete file can be given the free name of `place` (no links,
// no renames at all), the file is created at the name, only while nothing
// has it, and written there, as open(path, "wb") would, and removed again if
// writing fails.
Look create_at_name(const Place& place, const std::string& path, const char* data, size_t size) {
  const int folder = place.folder.get();
  FileDescriptor created(
      ::openat(folder, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (created.get() < 0) {
    if (errno == EEXIST || errno == ESTALE) {
      return Look::kChanged;
    }
    throw FileNotWritable(path);
  }
  // Written in its turn, as saves that find it there write it in place.
  FileStatus made;
  if (!describe(created.get(), &made)) {
    throw FileWriteFailed(path);
  }
  try {
    return write_in_place(&created, made, path, data, size);
  } catch (...) {
    // Removed only while the name is still the file this save made.
    if (names(place, made)) {
      ::unlinkat(folder, place.name.c_str(), 0);
    }
    throw;
  }
}

// Saves under the free name of `place`: the complete file is written beside
// and given the name only while no file has it, so that a new file appears
// whole or not at all and a failed save has nothing to remove. It is made
// with the bits an open creating it would give (the umask, the folder's
// default ACL). Where the file system can give no complete file a free name
// (no links, no renames that refuse to replace), the complete file is
// renamed to the name: the rename replaces whatever came there meanwhile
// rather than following it, and the kernel refuses it over another user's
// file in a sticky folder. Where it cannot rename either, or makes no
// temporary, the file is created at the name and written there, with the
// temporary gone first so that the model needs room only once.
Look save_new(const Place& place, const std::string& path, const char* data, size_t size) {
  for (const bool unnamed : {true, false}) {
    TemporaryName temporary{place.folder.get(), {}};
    FileStatus made;
    FileDescriptor written(written_temporary(place, unnamed, 0666, &temporary, &made, path, data, size));
    if (written.get() < 0) {
      if (unnamed) {
        continue;
      }
      return create_at_name(place, path, data, size);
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
      const Look renamed = rename_over(place, &temporary, made, nullptr, path);
      return renamed == Look::kUnlinked ? create_at_name(place, path, data, size) : renamed;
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
    if (errno == ENOENT) {
      return save_new(place, path, data, size);
    }
    if (errno == ESTALE) {
      return Look::kChanged;
    }
    throw FileNotWritable(path);
  }
  if (!S_ISLNK(named.st_mode)) {
    return Look::kChanged;  // another save's file has come meanwhile
  }
  // A link to nothing: the kernel follows it and creates the file it names,
  // empty, as open(path, "wb") would; the next look replaces that file.
  FileDescriptor created(::open(path.c_str(), O_RDONLY | kOpenFlags, 0666));
  if (created.get() >= 0 || errno == ESTALE) {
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
// A look that meets a file with no link left puts it in `*met`; with
// `unlinked_in_place` it writes such a file in place instead.
Look save_once(const std::string& path, const char* data, size_t size, bool unlinked_in_place, FileStatus* met) {
  FileDescriptor probe(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (probe.get() < 0 && errno == ENOENT) {
    return save_missing(path, data, size);
  }
  FileStatus probed;
  if (probe.get() < 0 || !describe(probe.get(), &probed)) {
    if (went_away(errno)) {
      return Look::kChanged;
    }
    throw FileNotWritable(path);
  }
  if (S_ISDIR(probed.mode)) {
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
    file.reset(open_path(path, O_RDONLY | flags));
    if (file.get() < 0 && moved_on(errno, path, probed)) {
      return Look::kChanged;
    }
  }
  if (file.get() >= 0) {
    if (!describe(file.get(), &status)) {
      if (moved_on(errno, path, probed)) {
        return Look::kChanged;
      }
    } else if (!same_file(status, probed)) {
      return Look::kChanged;
    } else {
      const Look look =
          save_existing(path, placed ? &place : nullptr, file.get(), status, unlinked_in_place, data, size);
      if (look == Look::kUnlinked) {
        *met = status;
      }
      return look;
    }
  }
  return rewrite(path, probed, flags, data, size);
}

// Paces the looks of one save and tells when it gives up. Each look that
// finds the path changed counts, and the next one comes after a short
// random pause that grows with the count, so that saves that keep meeting
// each other fall out of step. A look that meets again the file with no
// link left that the look before met does not count: one rename over it is
// still in progress; such looks wait for it. A file met so for longer than
// any rename takes has no link counted by its file system: the next look
// writes it in place, as open(path, "wb") writes it.
class Looks {
 public:
  // Whether a file with no link left is to be written in place.
  bool unlinked_in_place() const { return unlinked_in_place_; }

  // Whether to look again after a look that ended in `look`, having met the
  // file with no link left `met` (when kUnlinked).
  bool again(Look look, const FileStatus& met) {
    const auto now = std::chrono::steady_clock::now();
    if (look == Look::kUnlinked && unlinked_ && same_file(met, last_unlinked_)) {
      if (now - unlinked_since_ > kLongestRename) {
        unlinked_in_place_ = true;
        return true;
      }
      pause_in_wait(std::min(kFirstPause * (int64_t{1} << std::min(same_looks_++, 10)), kLongestPause));
      return true;
    }
    unlinked_ = look == Look::kUnlinked;
    last_unlinked_ = met;
    unlinked_since_ = now;
    same_looks_ = 0;
    if (++changes_ >= kChanges) {
      return false;
    }
    pause_in_wait(std::chrono::microseconds(random_below(kFirstPause.count() << changes_)));
    return true;
  }

 private:
  // A save that finds the path changed under it this many times gives up,
  // with nothing written.
  static constexpr int kChanges = 8;
  static constexpr std::chrono::microseconds kFirstPause{50};
  static constexpr std::chrono::microseconds kLongestPause{5000};
  static constexpr std::chrono::seconds kLongestRename{1};

  // A number below `bound`, differing between savers that start together.
  static int64_t random_below(int64_t bound) {
    thread_local std::minstd_rand draw(static_cast<uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ (static_cast<uint64_t>(::getpid()) << 16)));
    return static_cast<int64_t>(draw() % static_cast<uint64_t>(bound));
  }

  int changes_ = 0;
  bool unlinked_in_place_ = false;
  bool unlinked_ = false;
  FileStatus last_unlinked_;
  std::chrono::steady_clock::time_point unlinked_since_;
  int same_looks_ = 0;
};

}  // namespace

void write_file(const std::string& path, const char* data, size_t size) {
  Looks looks;
  for (;;) {
    FileStatus met;
    const Look look = save_once(path, data, size, looks.unlinked_in_place(), &met);
    if (look == Look::kSaved) {
      return;
    }
    if (!looks.again(look, met)) {
      throw FileWriteFailed(path);
    }
  }
}

}  // namespace python
}  // namespace lumeq
