// A fake /sys/bus/usb/devices tree and /dev directory in a temporary
// directory, removed again on destruction.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "drivers/serial_linux.h"

namespace lumeq {
namespace test {

class FakeSysfs {
 public:
  FakeSysfs() {
    char pattern[] = "/tmp/lumeq_usb_XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary directory");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "sys");
    std::filesystem::create_directories(root_ / "dev");
  }
  ~FakeSysfs() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  // A USB device `name` with idProduct `product`; with a tty when `tty` is
  // not empty, whose device file is a link to `target`.
  void add_device(const std::string& name, const std::string& product, const std::string& tty = "",
                  const std::string& target = "") {
    const auto device = root_ / "sys" / name;
    std::filesystem::create_directories(device);
    std::ofstream(device / "idProduct") << product << "\n";
    if (tty.empty()) return;
    std::filesystem::create_directories(device / (name + ":1.0") / "tty" / tty);
    std::filesystem::create_symlink(target, root_ / "dev" / tty);
  }

  UsbPaths paths() const { return {(root_ / "sys").string() + "/", (root_ / "dev").string() + "/"}; }
  std::string sys_dir() const { return (root_ / "sys").string(); }

 private:
  std::filesystem::path root_;
};

}  // namespace test
}  // namespace lumeq
