// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "drivers/bincmd.h"
#include "drivers/dl_handle.h"
#include "drivers/driver_list.h"
#include "drivers/file_lock.h"
#include "drivers/hardware_driver.h"
#include "drivers/host_driver.h"
#include "drivers/hw_dump_debug.h"
#include "drivers/i2c.h"
#include "drivers/i3c.h"
#include "drivers/ina.h"
#include "drivers/power_ops.h"
#include "drivers/power_thread.h"
#include "drivers/register_access.h"
#include "drivers/serial_linux.h"
#include "drivers/simulated_board.h"
#include "drivers/usb_driver.h"
