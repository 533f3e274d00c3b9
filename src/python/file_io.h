// Small helpers of the model file's reads and writes: a descriptor that closes
// itself, whole transfers, and the switch back to blocking I/O.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace lumeq {
namespace python {

// Closes a descriptor it owns.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }
  int get() const { return fd_; }
  // Owns `fd` from now on, closing the one held before.
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  // Hands the descriptor to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; false when the close reports an error.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Repeats `io` (read or write) until all `size` bytes went through; false on
// an error or an early end of file.
template <typename Io, typename Byte>
bool transfer_all(Io io, int fd, Byte* data, size_t size) {
  while (size > 0) {
    const ssize_t done = io(fd, data, size);
    if (done < 0 && errno == EINTR) {
      continue;
    }
    if (done <= 0) {
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// Clears O_NONBLOCK, which opens take only so that a FIFO without a peer is
// refused at once rather than waited on; false on failure.
inline bool set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace python
}  // namespace lumeq
