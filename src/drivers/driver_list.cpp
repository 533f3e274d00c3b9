#include "drivers/driver_list.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <new>
#include <string>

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
#include "model/helpers.h"

namespace lumeq {

namespace {

using LinkFactory = std::function<std::unique_ptr<HardwareDriver>()>;

constexpr int kMaxPcieChips = 256;

enum class Outcome { Added, Absent, Faulty };

// One line on stderr, so that a broken link is seen without hiding the
// boards that work.
void report_faulty(const std::string& link, const char* what) {
  std::string text = what;
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::fprintf(stderr, "lumeq: skipping the faulty link %s: %s\n", link.c_str(), text.c_str());
}

// Appends the driver unless its link is absent (DriverNotAvailable) or
// faulty (any other error of its constructor, reported and skipped: one
// broken board must not cost the others). Memory exhaustion still leaves.
Outcome add_if_available(DriverList* list, const LinkFactory& make, const std::string& link) {
  try {
    list->push_back(make());
    return Outcome::Added;
  } catch (const DriverNotAvailable&) {
    // No such link on this host.
    return Outcome::Absent;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    report_faulty(link, error.what());
    return Outcome::Faulty;
  }
}

// Chip indexes 0, 1, ... up to the first absent one; a faulty chip does not
// end the scan.
template <typename PcieDriver>
void add_pcie_chips(DriverList* list, const char* kind) {
  for (int index = 0; index < kMaxPcieChips; ++index) {
    const std::string link = std::string("PCIe ") + kind + " chip " + std::to_string(index);
    if (add_if_available(list, [index] { return std::make_unique<PcieDriver>(index); }, link) ==
        Outcome::Absent) {
      return;
    }
  }
}

// The SPI link of the second chip. Only here an unloadable library counts
// as an absent link. The board must be the one chip revision this link
// serves; any other version is a hard error that leaves discovery.
void add_spi_link(DriverList* list) {
  HwVersion version{};
  const Outcome outcome = add_if_available(
      list,
      [&version]() -> std::unique_ptr<HardwareDriver> {
        try {
          auto driver = std::make_unique<Kx400HostSpiDriver>(std::make_unique<FTDISPIDriver>());
          version = read_hw_version(*driver);
          driver->set_hw_version(version);
          return driver;
        } catch (const DlHandleError&) {
          throw DriverNotAvailable();
        }
      },
      "FTDI SPI");
  if (outcome != Outcome::Added || version == KX400_v1) return;
  list->pop_back();
  panic("Hardware version does not match expected KX400 version: %02X.%02X.%03X.%03X", version.vendor_id,
        version.product_id, version.major_rev, version.minor_rev);
}

DriverList scan_links() {
  hw_dump_debug_init();
  DriverList list;
  // Link order: USB serial, the FTDI SPI link of the second chip, PCIe of the
  // second chip (indexes 0, 1, ... up to the first absent one, at most 256),
  // PCIe of the first chip likewise, J-Link, FPGA board.
  add_if_available(&list, [] { return std::make_unique<UsbDriver>(); }, "USB serial");
  add_spi_link(&list);
  add_pcie_chips<Kx400PcieDriver>(&list, "Kx400");
  add_pcie_chips<Kx200PcieDriver>(&list, "Kx200");
  add_if_available(&list, [] { return std::make_unique<JlinkDriver>(); }, "J-Link");
  add_if_available(&list, [] { return std::make_unique<FPGADriver>(); }, "FPGA board");
  return list;
}

}  // namespace

const DriverList& get_drivers() {
  static const DriverList drivers = scan_links();
  return drivers;
}

}  // namespace lumeq
