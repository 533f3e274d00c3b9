#include "python/file_status.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "python/file_io.h"

namespace lumeq {
namespace python {
namespace {

Answer answer(bool yes) { return yes ? Answer::kYes : Answer::kNo; }

// What a refused access check says, by its errno: only a refusal of the
// access itself says no. A name removed or gone stale meanwhile, or a check
// the file system cannot make, says nothing of the file asked about.
Answer refusal() {
  return errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY ? Answer::kNo : Answer::kUnknown;
}

// What statx says of the attribute `bit`, if its file system reports it.
Answer attribute(const struct statx& info, uint64_t bit) {
  return (info.stx_attributes_mask & bit) != 0 ? answer((info.stx_attributes & bit) != 0) : Answer::kUnknown;
}

// The inode flags through the ioctl chattr uses, which needs a descriptor
// opened for I/O: a folder open as O_PATH is opened again for reading.
void read_flags(int fd, FileStatus* status) {
  int flags = 0;
  int result = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (result != 0 && errno == EBADF && S_ISDIR(status->mode)) {
    FileDescriptor folder(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    result = folder.get() < 0 ? -1 : ::ioctl(folder.get(), FS_IOC_GETFLAGS, &flags);
  }
  if (result != 0 && errno != ENOTTY && errno != ENOTSUP && errno != EINVAL) {
    return;  // unknown
  }
  // A file system without the ioctl has no such flags.
  if (status->immutable == Answer::kUnknown) {
    status->immutable = answer(result == 0 && (flags & FS_IMMUTABLE_FL) != 0);
  }
  if (status->append_only == Answer::kUnknown) {
    status->append_only = answer(result == 0 && (flags & FS_APPEND_FL) != 0);
  }
}

}  // namespace

bool describe(int fd, FileStatus* status) {
  *status = FileStatus();
  struct statx info;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) == 0) {
    status->mode = info.stx_mode;
    status->nlink = info.stx_nlink;
    status->device = makedev(info.stx_dev_major, info.stx_dev_minor);
    status->inode = info.stx_ino;
    status->immutable = attribute(info, STATX_ATTR_IMMUTABLE);
    status->append_only = attribute(info, STATX_ATTR_APPEND);
    status->mount_root = attribute(info, STATX_ATTR_MOUNT_ROOT);
  } else {
    // Filtered out (EPERM, ENOSYS, or any other answer): the older call,
    // which tells a file gone away (ENOENT, ESTALE) too.
    struct stat old;
    if (::fstat(fd, &old) != 0) {
      return false;
    }
    status->mode = old.st_mode;
    status->nlink = old.st_nlink;
    status->device = old.st_dev;
    status->inode = old.st_ino;
  }
  if (status->immutable == Answer::kUnknown || status->append_only == Answer::kUnknown) {
    read_flags(fd, status);
  }
  return true;
}

bool names_file(int folder, const char* name, const FileStatus& file) {
  FileDescriptor named(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  FileStatus status;
  return named.get() >= 0 && describe(named.get(), &status) && same_file(status, file);
}

Answer may_access(int folder, const char* name, int mode) {
  if (::faccessat(folder, name, mode, AT_EACCESS) == 0) {
    return Answer::kYes;
  }
  if (errno != EPERM && errno != ENOSYS) {
    return refusal();
  }
  // The older call answers for the real ids: the same answer while they are
  // the effective ones. (An EPERM may also be faccessat2's own answer, for an
  // immutable file: the older call gives it again.)
  if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) {
    return Answer::kUnknown;
  }
  return ::syscall(SYS_faccessat, folder, name, mode) == 0 ? Answer::kYes : refusal();
}

}  // namespace python
}  // namespace lumeq
