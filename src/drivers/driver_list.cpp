#include "drivers/driver_list.h"

#include <mutex>
#include <utility>

#include "drivers/fpga_driver.h"
#include "drivers/hw_dump_debug.h"
#include "drivers/kx200_pcie_driver.h"
#include "drivers/kx400_pcie_driver.h"
#include "drivers/usb_driver.h"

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

constexpr int kMaxPcieChips = 256;

// Appends the driver unless its link is absent; false when it is.
bool add_if_available(DriverList* list, const LinkFactory& make) {
  try {
    list->push_back(make());
    return true;
  } catch (const DriverNotAvailable&) {
    // No such link on this host.
    return false;
  }
}

// Chip indexes 0, 1, ... up to the first absent one.
template <typename PcieDriver>
void add_pcie_chips(DriverList* list) {
  for (int index = 0; index < kMaxPcieChips; ++index) {
    if (!add_if_available(list, [index] { return std::make_unique<PcieDriver>(index); })) return;
  }
}

DriverList scan_links() {
  hw_dump_debug_init();
  DriverList list;
  // Link order: USB serial, the FTDI SPI link of the second chip, PCIe of the
  // second chip (indexes 0, 1, ... up to the first absent one, at most 256),
  // PCIe of the first chip likewise, J-Link, FPGA board. Of these, this build
  // has all but the FTDI SPI and J-Link links.
  add_if_available(&list, [] { return std::make_unique<UsbDriver>(); });
  add_pcie_chips<Kx400PcieDriver>(&list);
  add_pcie_chips<Kx200PcieDriver>(&list);
  add_if_available(&list, [] { return std::make_unique<FPGADriver>(); });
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
