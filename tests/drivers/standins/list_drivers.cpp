// Child process of the discovery tests: runs get_drivers() once (twice with
// the argument "again" when the first call throws, or to show that the list
// is built once) and prints one line per driver: its description and
// hardware version. After a call that throws, RETRY_MPSSE_STANDIN_MEMORY
// replaces the SPI stand-in's memory knob.
//
// Built with dev_redirect.cpp, so STANDIN_DEV_DIR points the board device
// files at stand-in files.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "drivers/driver_list.h"
#include "drivers/host_driver.h"
#include "device/hardware_device.h"

namespace {

void print_list(const lumeq::DriverList& drivers) {
  for (const auto& driver : drivers) {
    const lumeq::HwVersion v = lumeq::read_hw_version(*driver);
    std::printf("%s %02X.%02X.%02X.%02X\n", driver->desc(), v.vendor_id, v.product_id, v.major_rev, v.minor_rev);
  }
}

}  // namespace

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
      // The SPI board answers these words from the next scan on.
      if (const char* words = std::getenv("RETRY_MPSSE_STANDIN_MEMORY")) setenv("MPSSE_STANDIN_MEMORY", words, 1);
    }
  }
  return 1;
}
