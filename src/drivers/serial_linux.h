// The tty of a USB-attached board, found through sysfs and used in raw mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lumeq {

// Where USB devices and their device files are looked up. Tests point them
// at a fake tree; the library itself always uses the defaults.
struct UsbPaths {
  std::string sysfs_devices = "/sys/bus/usb/devices/";  // with the trailing slash
  std::string dev_dir = "/dev/";                        // with the trailing slash
};

}  // namespace lumeq

// A serial link to the board firmware.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Bytes delivered, fewer than `size` when the far side stops sending.
  virtual uint32_t read(uint8_t* data, size_t size) const = 0;
  // Bytes written, fewer than `size` on a failure.
  virtual uint32_t write(const uint8_t* data, size_t size) const = 0;

  // The tty of the first board (idProduct "bca1") in directory order, opened
  // in raw mode; null when there is none or it cannot be opened.
  static std::unique_ptr<SerialPort> port_open();
  static std::unique_ptr<SerialPort> port_open(const lumeq::UsbPaths& paths);
};

class SerialPortLinux : public SerialPort {
 public:
  // Takes ownership of the open descriptor.
  explicit SerialPortLinux(int fd) : fd_(fd) {}
  ~SerialPortLinux() override;
  SerialPortLinux(const SerialPortLinux&) = delete;
  SerialPortLinux& operator=(const SerialPortLinux&) = delete;

  // Each wait for the next byte ends after kByteWaitMs without one, so a
  // silent board never holds the caller; it is shorter than the 300 ms
  // console probe, so a silent board still counts as being at its console.
  static constexpr int kByteWaitMs = 200;

  uint32_t read(uint8_t* data, size_t size) const override;
  uint32_t write(const uint8_t* data, size_t size) const override;

  // The errno of the system call that failed during this thread's last read
  // or write, 0 when none failed (a board that stops answering is a time-out,
  // not a failed call).
  static int last_error();

 private:
  int fd_;
};
