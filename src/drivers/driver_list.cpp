#include "drivers/driver_list.h"

#include "device/hardware_device.h"
#include "drivers/dl_handle.h"
#include "drivers/fpga_driver.h"
#include "drivers/ftdi_spi_driver.h"
#include "drivers/hw_dump_debug.h"
#include "drivers/kx200_pcie_driver.h"
#include "drivers/jlink_driver.h"
#include "drivers/kx400_pcie_driver.h"
#include "drivers/kx400_spi_driver.h"
#include "drivers/usb_driver.h"
#include "model/child_safe.h"
#include "model/helpers.h"

namespace lumeq {

namespace {

constexpr int kMaxPcieChips = 256;

// Appends the driver `make` builds; returns false when its link is absent.
// Only DriverNotAvailable means that: any other error is a fault the user
// must see, so it leaves discovery.
template <typename Make>
bool add_if_present(DriverList* list, Make make) {
  try {
    list->push_back(make());
    return true;
  } catch (const DriverNotAvailable&) {
    return false;
  }
}

// Chip indexes 0, 1, ... up to the first absent one (a device file locked
// by another process counts as absent), at most 256.
template <typename PcieDriver>
void add_pcie_chips(DriverList* list) {
  for (int index = 0; index < kMaxPcieChips; ++index) {
    if (!add_if_present(list, [index] { return std::make_unique<PcieDriver>(index); })) return;
  }
}

// The SPI link of the second chip. Only here an unloadable library counts
// as an absent link. The board must be the one chip revision this link
// serves; any other version is a hard error.
std::unique_ptr<HardwareDriver> make_spi_link() {
  std::unique_ptr<Kx400HostSpiDriver> driver;
  HwVersion version{};
  try {
    driver = std::make_unique<Kx400HostSpiDriver>(std::make_unique<FTDISPIDriver>());
    version = read_hw_version(*driver);
  } catch (const DlHandleError&) {
    throw DriverNotAvailable();
  }
  if (!(version == KX400_v1)) {
    panic("Hardware version does not match expected KX400 version: %02X.%02X.%03X.%03X", version.vendor_id,
          version.product_id, version.major_rev, version.minor_rev);
  }
  driver->set_hw_version(version);
  return driver;
}

DriverList discover_links() {
  // Recording starts before any driver touches a board.
  hw_dump_debug_init();
  DriverList list;
  // Link order: USB serial, the FTDI SPI link of the second chip, PCIe of the
  // second chip, PCIe of the first chip, J-Link, FPGA board.
  add_if_present(&list, [] { return std::make_unique<UsbDriver>(); });
  add_if_present(&list, make_spi_link);
  add_pcie_chips<Kx400PcieDriver>(&list);
  add_pcie_chips<Kx200PcieDriver>(&list);
  add_if_present(&list, [] { return std::make_unique<JlinkDriver>(); });
  add_if_present(&list, [] { return std::make_unique<FPGADriver>(); });
  return list;
}

// Callers and devices borrow these drivers for the life of the process, so
// the list is made once and never changed. A discovery that throws leaves
// no list (what it made is destroyed before anybody saw it) and the next
// call starts again; so does a process forked while a thread of its parent
// discovered.
// Exit handlers run in reverse order of registration, and this list's is
// registered when the discovery ends: after the HW_DUMP recorder's
// (registered when the discovery starts) and after the static state of the
// link libraries the discovery loaded. The drivers therefore close their
// links while those libraries still work, and the dump is written last,
// with the drivers' closing traffic in it.
ChildSafeOnce<DriverList> drivers;

}  // namespace

const DriverList& get_drivers() { return drivers.get(discover_links); }

}  // namespace lumeq
