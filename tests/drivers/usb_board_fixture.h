// A USB board for the tests: the fake firmware on a pseudo-terminal, serving
// a fake SoC, announced by a fake sysfs tree.
#pragma once

#include <memory>

#include "drivers/bincmd.h"
#include "fake_firmware.h"
#include "fake_sysfs.h"
#include "fake_soc.h"

namespace lumeq {
namespace test {

struct UsbBoard {
  explicit UsbBoard(bool binary_mode = false) : firmware(soc, binary_mode) {
    sysfs.add_device("1-1", "bca1", "ttyACM0", firmware.tty_path());
  }

  // The port at the console, then switched to binary commands; the
  // firmware's log starts afresh.
  std::unique_ptr<SerialPort> open_binary() {
    auto port = bincmd_init(sysfs.paths());
    if (port) {
      bincmd_bin(*port);
      firmware.wait_received(12);  // the probe, "\r\n" and "bin\n\r"
      firmware.clear();
    }
    return port;
  }

  FakeSoc soc;
  FakeFirmware firmware;
  FakeSysfs sysfs;
};

}  // namespace test
}  // namespace lumeq
