// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "wisp/compatibility_checker_impl.h"
#include "wisp/implementations.h"
#include "wisp/io_recorder_impl.h"
#include "wisp/layer_recorder_impl.h"
#include "wisp/memory_sizer_impl.h"
#include "wisp/tnp_r_constraint.h"
#include "wisp/tnp_r_memory_size.h"
#include "wisp/tnp_r_stateful_recurrent_recording.h"
