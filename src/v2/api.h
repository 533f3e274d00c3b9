// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once
#include "v2/fnp_constraint.h"
#include "v2/fnp_input_geometry.h"
#include "v2/merge_constraint.h"
#include "v2/hrc_constraint.h"
#include "v2/tnp_b_weights_formatting.h"
