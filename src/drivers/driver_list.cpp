#include "drivers/driver_list.h"

#include <mutex>
#include <utility>

#include "drivers/hw_dump_debug.h"

namespace lumeq {

namespace {

std::mutex& plugged_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<LinkFactory>& plugged_links() {
  static std::vector<LinkFactory> links;
  return links;
}

// Appends the driver unless its link is absent.
void add_if_available(DriverList* list, const LinkFactory& make) {
  try {
    list->push_back(make());
  } catch (const DriverNotAvailable&) {
    // No such link on this host.
  }
}

DriverList scan_links() {
  hw_dump_debug_init();
  DriverList list;
  // Link order: USB serial, the FTDI SPI link of the second chip, PCIe of the
  // second chip (indexes 0, 1, ... up to the first absent one, at most 256),
  // PCIe of the first chip likewise, J-Link, FPGA board. None of these link
  // layers is part of this build: their device files, adapters and closed
  // libraries do not exist on the machines it is made for, so each is absent.
  std::vector<LinkFactory> plugged;
  {
    std::lock_guard<std::mutex> lock(plugged_mutex());
    plugged = plugged_links();
  }
  for (const LinkFactory& make : plugged) add_if_available(&list, make);
  return list;
}

}  // namespace

const DriverList& get_drivers() {
  static const DriverList drivers = scan_links();
  return drivers;
}

void plug_simulated_link(LinkFactory factory) {
  std::lock_guard<std::mutex> lock(plugged_mutex());
  plugged_links().push_back(std::move(factory));
}

}  // namespace lumeq
