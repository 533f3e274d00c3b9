#include "drivers/driver_list.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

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

// The drivers handed out, each with the name of its link, and whether a
// faulty link was skipped when they were found.
struct Found {
  DriverList drivers;
  std::vector<std::string> links;
  bool skipped = false;
};

// One line on stderr, so that a broken link is seen without hiding the
// boards that work.
void report_faulty(const std::string& link, const char* what) {
  std::string text = what;
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::fprintf(stderr, "lumeq: skipping the faulty link %s: %s\n", link.c_str(), text.c_str());
}

// One pass over the links. A link that an earlier pass found keeps the
// driver it has (its board is open, a second open would find the device
// file locked, and callers hold the driver); the others are tried. Nothing
// of the earlier pass changes until commit(), so a pass that throws leaves
// it as it was and destroys only the drivers it made.
class LinkScan {
 public:
  explicit LinkScan(Found* found) : found_(found) {}

  // Appends the driver of `link` unless the link is absent
  // (DriverNotAvailable) or faulty (any other error of its constructor,
  // reported and skipped: one broken board must not cost the others).
  // Memory exhaustion still leaves.
  Outcome add(const std::string& link, const LinkFactory& make) {
    const auto kept = std::find(found_->links.begin(), found_->links.end(), link);
    if (kept != found_->links.end()) {
      entries_.push_back({link, nullptr, static_cast<size_t>(kept - found_->links.begin())});
      return Outcome::Added;
    }
    try {
      entries_.push_back({link, make(), 0});
      return Outcome::Added;
    } catch (const DriverNotAvailable&) {
      // No such link on this host.
      return Outcome::Absent;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& error) {
      report_faulty(link, error.what());
      skipped_ = true;
      return Outcome::Faulty;
    }
  }

  // Drops the driver appended last, made by this pass.
  void drop_last() { entries_.pop_back(); }

  // Makes the pass's list, in link order, the one found. Returns whether
  // the pass made a driver.
  bool commit() {
    DriverList drivers;
    std::vector<std::string> links;
    drivers.reserve(entries_.size());
    links.reserve(entries_.size());
    bool made_any = false;
    for (Entry& entry : entries_) {
      made_any = made_any || entry.made != nullptr;
      drivers.push_back(entry.made ? std::move(entry.made) : std::move(found_->drivers[entry.kept]));
      links.push_back(std::move(entry.link));
    }
    found_->drivers = std::move(drivers);
    found_->links = std::move(links);
    found_->skipped = skipped_;
    return made_any;
  }

 private:
  struct Entry {
    std::string link;
    std::unique_ptr<HardwareDriver> made;  // null for a kept driver
    size_t kept;                           // its index in the list found before
  };

  Found* found_;
  std::vector<Entry> entries_;
  bool skipped_ = false;
};

// Chip indexes 0, 1, ... up to the first absent one; a faulty chip does not
// end the scan.
template <typename PcieDriver>
void add_pcie_chips(LinkScan* scan, const char* kind) {
  for (int index = 0; index < kMaxPcieChips; ++index) {
    const std::string link = std::string("PCIe ") + kind + " chip " + std::to_string(index);
    if (scan->add(link, [index] { return std::make_unique<PcieDriver>(index); }) == Outcome::Absent) {
      return;
    }
  }
}

// The SPI link of the second chip. Only here an unloadable library counts
// as an absent link. The board must be the one chip revision this link
// serves; any other version is a hard error that leaves discovery.
void add_spi_link(LinkScan* scan) {
  bool made = false;
  HwVersion version{};
  const Outcome outcome = scan->add("FTDI SPI", [&made, &version]() -> std::unique_ptr<HardwareDriver> {
    try {
      auto driver = std::make_unique<Kx400HostSpiDriver>(std::make_unique<FTDISPIDriver>());
      version = read_hw_version(*driver);
      driver->set_hw_version(version);
      made = true;
      return driver;
    } catch (const DlHandleError&) {
      throw DriverNotAvailable();
    }
  });
  if (outcome != Outcome::Added || !made || version == KX400_v1) return;
  scan->drop_last();
  panic("Hardware version does not match expected KX400 version: %02X.%02X.%03X.%03X", version.vendor_id,
        version.product_id, version.major_rev, version.minor_rev);
}

// Returns whether the scan made a driver.
bool scan_links(Found* found) {
  LinkScan scan(found);
  // Link order: USB serial, the FTDI SPI link of the second chip, PCIe of the
  // second chip (indexes 0, 1, ... up to the first absent one, at most 256),
  // PCIe of the first chip likewise, J-Link, FPGA board.
  scan.add("USB serial", [] { return std::make_unique<UsbDriver>(); });
  add_spi_link(&scan);
  add_pcie_chips<Kx400PcieDriver>(&scan, "Kx400");
  add_pcie_chips<Kx200PcieDriver>(&scan, "Kx200");
  scan.add("J-Link", [] { return std::make_unique<JlinkDriver>(); });
  scan.add("FPGA board", [] { return std::make_unique<FPGADriver>(); });
  return scan.commit();
}

Found& found_drivers() {
  static Found found;
  return found;
}

// At exit the drivers close their links before the list itself goes: the
// link libraries a scan loads made their own static state after the list
// existed, so that state is destroyed first, and a driver closing its
// channel through a library whose state is gone would be undefined. An exit
// handler registered after each scan that made a driver runs before any of
// it.
void close_drivers() { found_drivers().drivers.clear(); }

}  // namespace

const DriverList& get_drivers() {
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  // Recording starts before any driver touches a board; made before the
  // list, the recorder writes its dump at exit after the list is destroyed.
  hw_dump_debug_init();
  Found& found = found_drivers();
  static bool scanned = false;
  // A list from which a faulty link was skipped is not kept: a one-off
  // failure (a busy device file, an adapter that did not answer) must not
  // hide its board for the life of the process.
  if (!scanned || found.skipped) {
    if (scan_links(&found)) std::atexit(close_drivers);
    scanned = true;
  }
  return found.drivers;
}

}  // namespace lumeq
