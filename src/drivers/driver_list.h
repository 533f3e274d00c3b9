// The process-wide list of board links, found once on first use.
#pragma once

#include <memory>
#include <vector>

#include "drivers/hardware_driver.h"

namespace lumeq {

using DriverList = std::vector<std::unique_ptr<HardwareDriver>>;

// The drivers of the links present at the first call, in link order. The
// first call starts the HW_DUMP recorder, then tries each link type; an
// absent link (DriverNotAvailable) is skipped. Any other exception leaves the
// call and the next call scans again. The list lives until process exit.
const DriverList& get_drivers();

}  // namespace lumeq
