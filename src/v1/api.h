// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "v1/cnp_constraint.h"
#include "v1/cnp_memory_fit.h"
#include "v1/cnp_recording.h"
#include "v1/cnp_registers.h"
#include "v1/cnp_weights_formatting.h"
#include "v1/fnp_constraint.h"
#include "v1/fnp_recording.h"
#include "v1/hrc_constraint.h"
#include "v1/hrc_recording.h"
#include "v1/int_packing.h"
#include "v1/io_recorder_impl.h"
#include "v1/layer_routing.h"
#include "v1/learn_recording.h"
#include "v1/learning_registers.h"
#include "v1/mesh_registers.h"
#include "v1/np_registers.h"
