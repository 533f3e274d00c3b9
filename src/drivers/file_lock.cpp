/*
 * Takes a non-blocking write lock on the whole device file and, when another process holds it,
 * reports that holder's process id.
 */
#include "drivers/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace lumeq {

namespace {

struct flock whole_file_write_lock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // Length 0 covers everything from l_start to the end of the file, however far the file grows.
  lock.l_len = 0;
  return lock;
}

}  // namespace

int lock_exclusively(int fd) {
  if (fd == -1) {
    errno = EINVAL;
    return -1;
  }
  struct flock lock = whole_file_write_lock();
  if (fcntl(fd, F_SETLK, &lock) == 0) return 0;
  const int saved = errno;
  struct flock holder = whole_file_write_lock();
  if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_pid > 0) return holder.l_pid;
  errno = saved;
  return -1;
}

}  // namespace lumeq
