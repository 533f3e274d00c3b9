#include "drivers/driver_list.h"

#include <functional>

#include "drivers/fpga_driver.h"
#include "drivers/hw_dump_debug.h"
#include "drivers/kx200_pcie_driver.h"
#include "drivers/kx400_pcie_driver.h"
#include "drivers/usb_driver.h"

namespace lumeq {

namespace {

using LinkFactory = std::function<std::unique_ptr<HardwareDriver>()>;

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
  return list;
}

}  // namespace

const DriverList& get_drivers() {
  static const DriverList drivers = scan_links();
  return drivers;
}

}  // namespace lumeq
