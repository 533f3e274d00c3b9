// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "mapping/hw_basic_type.h"
#include "mapping/hw_version.h"
