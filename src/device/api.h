// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "device/device.h"
#include "device/dma_engine.h"
#include "device/memory_mgr.h"
