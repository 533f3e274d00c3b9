// The process-wide list of board links, found once on first use.
#pragma once

#include <memory>
#include <vector>

#include "drivers/hardware_driver.h"

namespace lumeq {

using DriverList = std::vector<std::unique_ptr<HardwareDriver>>;

// The drivers of the links present, in link order. The first call starts
// the HW_DUMP recorder, then tries each link type; an absent link
// (DriverNotAvailable, and for the FTDI SPI link DlHandleError) is skipped
// silently, a faulty one (any other error of its driver) with one line on
// stderr naming it. A board on the SPI link whose version is not the
// Kx400's throws std::runtime_error "Hardware version does not match expected
// KX400 version: ..."; that, and memory exhaustion, leave the call, and the
// next call scans again. So does the next call after a scan that skipped a
// faulty link: the links found keep their drivers, the others are tried
// again, and the same list object is refilled, so a thread must not read
// the list while another thread's call may refill it. Drivers live until
// process exit.
const DriverList& get_drivers();

}  // namespace lumeq
