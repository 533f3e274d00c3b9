// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "drivers/dl_handle.h"
#include "drivers/driver_list.h"
#include "drivers/file_lock.h"
#include "drivers/hardware_driver.h"
#include "drivers/host_driver.h"
#include "drivers/hw_dump_debug.h"
#include "drivers/register_access.h"
#include "drivers/simulated_board.h"
