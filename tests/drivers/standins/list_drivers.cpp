// Child process of the discovery tests: runs get_drivers() once (twice with
// the argument "again" when the first call throws, or to show that the list
// is built once) and prints one line per driver: its description and
// hardware version.
//
// With STANDIN_DEV_DIR set, the board device files under /dev/ (kx400_*,
// lumeq*, reda*, xdma*) are opened from that folder instead, so the PCIe and
// FPGA links see stand-in files. The definitions of open below take
// precedence over the C library's for the whole process.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "drivers/driver_list.h"
#include "drivers/host_driver.h"
#include "device/hardware_device.h"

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

void print_list(const lumeq::DriverList& drivers) {
  for (const auto& driver : drivers) {
    const lumeq::HwVersion v = lumeq::read_hw_version(*driver);
    std::printf("%s %02X.%02X.%02X.%02X\n", driver->desc(), v.vendor_id, v.product_id, v.major_rev, v.minor_rev);
  }
}

}  // namespace

extern "C" {
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return open_redirected(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return open_redirected(path, flags, mode);
}
int __open_2(const char* path, int flags) { return open_redirected(path, flags, 0); }
int __open64_2(const char* path, int flags) { return open_redirected(path, flags, 0); }
}

int main(int argc, char** argv) {
  const bool again = argc > 1 && std::strcmp(argv[1], "again") == 0;
  for (int call = 0; call < (again ? 2 : 1); ++call) {
    try {
      const lumeq::DriverList& first = lumeq::get_drivers();
      print_list(first);
      if (again) std::printf("same list: %s\n", &lumeq::get_drivers() == &first ? "yes" : "no");
      std::fflush(stdout);
      return 0;
    } catch (const std::exception& error) {
      std::printf("error: %s\n", error.what());
      std::fflush(stdout);
    }
  }
  return 1;
}
