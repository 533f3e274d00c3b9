#include "python/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "python/file_attributes.h"
#include "python/file_io.h"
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

// What an open for writing takes besides: O_NONBLOCK so that a FIFO without
// a reader is refused at once rather than waited on, O_CREAT as
// open(path, "wb") has it, for the policies on files in sticky folders
// (fs.protected_regular, fs.protected_fifos) that apply only with it.
constexpr int kOpenFlags = O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

enum class Way { kRefuse, kReplace, kInPlace };

// Whether a save may write the regular file `file` at `place`, and how.
// Access by effective ids is asked without opening the file for writing,
// which on a layered file system would copy the whole old file up first. An
// answer the system cannot give leads to writing in place, where the open
// itself decides.
Way way_for(const Place& place, const FileStatus& file) {
  const Answer writable = may_access(place.folder.get(), place.name.c_str(), W_OK);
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

// Writes beside the file and renames over it once complete, so that a
// failed save leaves the file whole. `from` is the file, open for reading or
// just `created` empty. A temporary that cannot be made (no free inode, say)
// fails the save: writing the file in place instead would destroy it when the
// write then fails, which only a file just created can afford. False, with
// the file unchanged, when it must be written in place: the new one could
// not take its owner or attributes, or the rename is refused (a mount point,
// a folder that forbids it).
bool replace(const Place& place, int from, bool created, const std::string& path, const char* data, size_t size) {
  struct stat existing;
  if (::fstat(from, &existing) != 0) {
    return false;
  }
  for (const bool unnamed : {true, false}) {
    // No access for others until the temporary is complete and has the
    // file's bits.
    TemporaryName temporary{place.folder.get(), {}};
    FileDescriptor written(create_temporary(place.folder.get(), unnamed, 0600, &temporary.name));
    if (written.get() < 0) {
      continue;
    }
    if (!transfer_all(::write, written.get(), data, size) || ::fsync(written.get()) != 0) {
      throw FileWriteFailed(path);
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
      if (errno == EBUSY || errno == EPERM) {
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
  if (created) {
    return false;
  }
  throw FileWriteFailed(path);
}

// Truncates and writes the file open at `file` (for writing) itself: the
// only way to keep what a rename would lose, or to reach a file with no name.
void write_in_place(FileDescriptor* file, const std::string& path, const char* data, size_t size) {
  struct stat info;
  if (file->get() < 0 || ::fstat(file->get(), &info) != 0) {
    throw FileNotWritable(path);
  }
  const bool written = set_blocking(file->get()) && (!S_ISREG(info.st_mode) || ::ftruncate(file->get(), 0) == 0) &&
                       transfer_all(::write, file->get(), data, size);
  if (!file->close() || !written) {
    throw FileWriteFailed(path);
  }
}

// Saves into the file open at `file` (for reading, or for writing when just
// `created`), described by `status`, which `path` opened.
void save_opened(const std::string& path, FileDescriptor* file, const FileStatus& status, bool created,
                 const char* data, size_t size) {
  Place place;
  if (!S_ISREG(status.mode) || !find_place(path, file->get(), status, &place)) {
    if (!created) {
      file->reset(::open(path.c_str(), O_WRONLY | kOpenFlags, 0666));
    }
    write_in_place(file, path, data, size);
    return;
  }
  // A file just created may be written whatever its bits say.
  const Way way = way_for(place, status);
  if (way == Way::kRefuse && !created) {
    throw FileNotWritable(path);
  }
  try {
    if (way == Way::kReplace && replace(place, file->get(), created, path, data, size)) {
      return;
    }
    if (!created) {
      file->reset(::open(path.c_str(), O_WRONLY | kOpenFlags, 0666));
    }
    write_in_place(file, path, data, size);
  } catch (...) {
    // A failed save creates no file; one that another save has put in its
    // place meanwhile stays.
    if (created && names(place, status)) {
      ::unlinkat(place.folder.get(), place.name.c_str(), 0);
    }
    throw;
  }
}

}  // namespace

void write_file(const std::string& path, const char* data, size_t size) {
  // The kernel follows the path, as an open would, so that every policy on
  // links that refuses an open refuses the save.
  FileDescriptor probe(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (probe.get() < 0) {
    if (errno != ENOENT) {
      throw FileNotWritable(path);
    }
    // Nothing there, or a link to nothing: created empty as open(path, "wb")
    // creates it, to be replaced once the model is written beside.
    FileDescriptor created(::open(path.c_str(), O_WRONLY | kOpenFlags, 0666));
    FileStatus status;
    if (created.get() < 0 || !describe(created.get(), &status)) {
      throw FileNotWritable(path);
    }
    save_opened(path, &created, status, true, data, size);
    return;
  }
  FileStatus probed;
  if (!describe(probe.get(), &probed) || S_ISDIR(probed.mode)) {
    throw FileNotWritable(path);
  }
  // A regular file is opened for reading only, which on a layered file system
  // copies nothing up, but with O_CREAT, so that the policies on files in
  // sticky folders refuse it as they refuse open(path, "wb"). Anything else (a
  // FIFO, a device), or a file this process may not read, is opened for
  // writing, by the same path.
  FileDescriptor file;
  if (S_ISREG(probed.mode)) {
    file.reset(::open(path.c_str(), O_RDONLY | kOpenFlags, 0666));
  }
  FileStatus status;
  if (file.get() >= 0 && describe(file.get(), &status) && same_file(status, probed)) {
    save_opened(path, &file, status, false, data, size);
    return;
  }
  file.reset(::open(path.c_str(), O_WRONLY | kOpenFlags, 0666));
  write_in_place(&file, path, data, size);
}

}  // namespace python
}  // namespace lumeq
