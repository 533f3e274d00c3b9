// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "v2/cnp_weights_formatting.h"
#include "v2/fnp_constraint.h"
#include "v2/fnp_input_geometry.h"
#include "v2/hrc_constraint.h"
#include "v2/layer_mapping_view.h"
#include "v2/merge_constraint.h"
#include "v2/mesh_columns.h"
#include "v2/mesh_routing.h"
#include "v2/np_register_fields.h"
#include "v2/np_registers.h"
#include "v2/np_variables.h"
#include "v2/skipdma_channels.h"
#include "v2/tnp_b_weights_formatting.h"
