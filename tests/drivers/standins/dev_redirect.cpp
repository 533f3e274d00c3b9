// With STANDIN_DEV_DIR set, the board device files under /dev/ (kx400_*,
// lumeq*, reda*, xdma*) are opened from that folder instead, so that the PCIe
// and FPGA links of a whole process see stand-in files. Linked into the
// discovery child, or preloaded (LD_PRELOAD) into a Python child: the
// definitions of open below then take precedence over the C library's.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string board_file(const char* path) {
  static const char* const kBoardPrefixes[] = {"kx400_", "lumeq", "reda", "xdma"};
  const char* dir = std::getenv("STANDIN_DEV_DIR");
  if (dir == nullptr || std::strncmp(path, "/dev/", 5) != 0) return path;
  for (const char* prefix : kBoardPrefixes) {
    if (std::strncmp(path + 5, prefix, std::strlen(prefix)) == 0) return std::string(dir) + "/" + (path + 5);
  }
  return path;
}

int open_redirected(const char* path, int flags, mode_t mode) {
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, board_file(path).c_str(), flags, mode));
}

int open_with_mode(const char* path, int flags, va_list args) {
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  return open_redirected(path, flags, mode);
}

}  // namespace

extern "C" {
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_with_mode(path, flags, args);
  va_end(args);
  return fd;
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_with_mode(path, flags, args);
  va_end(args);
  return fd;
}
int __open_2(const char* path, int flags) { return open_redirected(path, flags, 0); }
int __open64_2(const char* path, int flags) { return open_redirected(path, flags, 0); }
}
