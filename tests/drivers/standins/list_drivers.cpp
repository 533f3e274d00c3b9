// Child process of the discovery tests: runs get_drivers() once, or with the
// argument "again" up to twice, and prints one line per driver: its
// description and hardware version.
//
// After a call that throws, "again" mends what the test broke, from
// RETRY_<NAME> variables: RETRY_MEND_FILE gives that stand-in device file
// the size of a chip's address space, RETRY_REMOVE_FILE removes it, and any
// other RETRY_<NAME>=value sets <NAME> to value (an empty value turns a
// stand-in knob off). After a call that succeeds, "again" prints the list
// while calling get_drivers() and get_devices() at every entry, then says
// whether later calls returned the same list holding the same drivers.
//
// Built with dev_redirect.cpp, so STANDIN_DEV_DIR points the board device
// files at stand-in files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "device/hardware_device.h"
#include "device/host_device.h"
#include "drivers/driver_list.h"

namespace {

void print_driver(lumeq::HardwareDriver& driver) {
  const lumeq::HwVersion v = lumeq::read_hw_version(driver);
  std::printf("%s %02X.%02X.%02X.%02X\n", driver.desc(), v.vendor_id, v.product_id, v.major_rev, v.minor_rev);
}

void apply_retry_knobs() {
  const std::string prefix = "RETRY_";
  std::vector<std::pair<std::string, std::string>> knobs;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (text.rfind(prefix, 0) == 0 && equals != std::string::npos) {
      knobs.emplace_back(text.substr(prefix.size(), equals - prefix.size()), text.substr(equals + 1));
    }
  }
  for (const auto& [name, value] : knobs) {
    if (name == "MEND_FILE") {
      std::filesystem::resize_file(value, 0x100000000ull);
    } else if (name == "REMOVE_FILE") {
      std::filesystem::remove(value);
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

// Walks the list as a caller may: other calls of get_drivers() and the first
// get_devices() (which makes a device on every driver) happen mid-walk.
void walk(const lumeq::DriverList& list) {
  std::vector<const lumeq::HardwareDriver*> drivers;
  bool same = true;
  for (const auto& driver : list) {
    drivers.push_back(driver.get());
    same = same && &lumeq::get_drivers() == &list;
    lumeq::get_devices();
    print_driver(*driver);
  }
  std::vector<const lumeq::HardwareDriver*> later;
  for (const auto& driver : lumeq::get_drivers()) later.push_back(driver.get());
  same = same && &lumeq::get_drivers() == &list && later == drivers;
  std::printf("same list: %s\n", same ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  const bool again = argc > 1 && std::strcmp(argv[1], "again") == 0;
  for (int call = 0; call < (again ? 2 : 1); ++call) {
    try {
      const lumeq::DriverList& list = lumeq::get_drivers();
      if (again) {
        walk(list);
      } else {
        for (const auto& driver : list) print_driver(*driver);
      }
      std::fflush(stdout);
      return 0;
    } catch (const std::exception& error) {
      std::printf("error: %s\n", error.what());
      std::fflush(stdout);
      apply_retry_knobs();
    }
  }
  return 1;
}
