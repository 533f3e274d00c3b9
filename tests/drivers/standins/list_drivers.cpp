// Child process of the discovery tests: runs get_drivers() once (twice with
// the argument "again" when the first call throws, or to show that the list
// is built once) and prints one line per driver: its description and
// hardware version. After a call that throws, RETRY_MPSSE_STANDIN_MEMORY
// replaces the SPI stand-in's memory knob. With the arguments "mend FILE" it
// lists the drivers, gives FILE (a stand-in device file) the size of a
// chip's address space, and lists them twice more, saying whether the
// drivers of the first list were kept.
//
// Built with dev_redirect.cpp, so STANDIN_DEV_DIR points the board device
// files at stand-in files.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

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

// The first list, then two more after `file` was mended.
int list_after_mending(const char* file) {
  const lumeq::DriverList& first = lumeq::get_drivers();
  print_list(first);
  std::vector<const lumeq::HardwareDriver*> found;
  for (const auto& driver : first) found.push_back(driver.get());
  std::filesystem::resize_file(file, 0x100000000ull);
  for (int call = 0; call < 2; ++call) {
    std::printf("next call:\n");
    const lumeq::DriverList& next = lumeq::get_drivers();
    print_list(next);
    size_t kept = 0;
    for (const auto& driver : next) kept += std::count(found.begin(), found.end(), driver.get());
    std::printf("same list: %s, drivers kept: %zu of %zu\n", &next == &first ? "yes" : "no", kept, found.size());
  }
  std::fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "mend") == 0) return list_after_mending(argv[2]);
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
