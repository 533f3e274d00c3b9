#include "drivers/serial_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kBoardProduct[] = "bca1";

// Closes a directory stream on every path out.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

bool is_board(const std::string& device_dir) {
  char id[4];
  const int fd = open((device_dir + "/idProduct").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, id, sizeof(id));
  close(fd);
  return n == 4 && std::memcmp(id, kBoardProduct, 4) == 0;
}

// The first entry of the interface's tty directory not starting with '.'.
bool find_tty(const std::string& root, const char* device, std::string* tty) {
  Dir dir(opendir((root + device + "/" + device + ":1.0/tty").c_str()));
  if (!dir) return false;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    *tty = entry->d_name;
    return true;
  }
  return false;
}

bool find_board_tty(const std::string& root, std::string* tty) {
  Dir devices(opendir(root.c_str()));
  if (!devices) return false;
  while (dirent* entry = readdir(devices.get())) {
    if (!is_board(root + entry->d_name)) continue;
    if (find_tty(root, entry->d_name, tty)) {
      printf("Found lumeq board: %s\r\n", tty->c_str());
      return true;
    }
  }
  return false;
}

// Raw mode; speed, character size, parity and the control characters stay.
bool make_raw(int fd) {
  termios tty{};
  if (tcgetattr(fd, &tty) != 0) return false;
  tty.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
  tty.c_oflag &= ~(OPOST | ONLCR);
  tty.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE | ECHONL);
  tty.c_cflag &= ~CRTSCTS;
  tty.c_cflag |= CLOCAL | CREAD;
  return tcsetattr(fd, TCSANOW, &tty) == 0;
}

// Per thread: the power thread reaches the same port as the caller.
thread_local int failed_call_errno = 0;

// True when a byte can be read before the wait ends.
bool wait_readable(int fd) {
  pollfd request{fd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&request, 1, SerialPortLinux::kByteWaitMs);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) {
      failed_call_errno = errno;
      return false;
    }
  }
}

}  // namespace

std::unique_ptr<SerialPort> SerialPort::port_open() {
  return port_open(lumeq::UsbPaths());
}

std::unique_ptr<SerialPort> SerialPort::port_open(const lumeq::UsbPaths& paths) {
  std::string tty;
  if (!find_board_tty(paths.sysfs_devices, &tty)) return nullptr;
  // Never the controlling terminal of the process: unplugging the board must
  // not send it a hang-up.
  const int fd = open((paths.dev_dir + tty).c_str(), O_RDWR | O_SYNC | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (!make_raw(fd)) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<SerialPortLinux>(fd);
}

SerialPortLinux::~SerialPortLinux() {
  close(fd_);
}

int SerialPortLinux::last_error() {
  return failed_call_errno;
}

uint32_t SerialPortLinux::read(uint8_t* data, size_t size) const {
  failed_call_errno = 0;
  size_t done = 0;
  while (done < size) {
    if (!wait_readable(fd_)) break;
    const ssize_t n = ::read(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed_call_errno = errno;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<uint32_t>(done);
}

uint32_t SerialPortLinux::write(const uint8_t* data, size_t size) const {
  failed_call_errno = 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_call_errno = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<uint32_t>(done);
}
