// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "mapping/backend.h"
#include "mapping/backend_type.h"
#include "mapping/byte_view.h"
#include "mapping/hw_basic_type.h"
#include "mapping/hw_component.h"
#include "mapping/hw_ident.h"
#include "mapping/hw_type.h"
#include "mapping/hw_version.h"
#include "mapping/map_constraints.h"
#include "mapping/mapping_status.h"
#include "mapping/memory_info.h"
#include "mapping/mesh.h"
#include "mapping/np_info.h"
#include "mapping/np_space.h"
#include "mapping/sequence.h"
#include "mapping/sram_size.h"
