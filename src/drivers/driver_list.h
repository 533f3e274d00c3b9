// The process-wide list of board links, found once on first use.
#pragma once

#include <memory>
#include <vector>

#include "drivers/hardware_driver.h"

namespace lumeq {

using DriverList = std::vector<std::unique_ptr<HardwareDriver>>;

// The drivers of the links present, in link order. The first call starts
// the HW_DUMP recorder, then tries each link type; an absent, disabled or
// busy link (DriverNotAvailable, and for the FTDI SPI link DlHandleError)
// is left out silently. Any other error of a driver, such as a transfer
// failure or a board on the SPI link whose version is not the Kx400's
// ("Hardware version does not match expected KX400 version: ..."), leaves
// the call: the drivers made so far are destroyed and the next call
// discovers again. Once returned, the list is never changed: its drivers
// live, at the same addresses, until process exit.
const DriverList& get_drivers();

}  // namespace lumeq
