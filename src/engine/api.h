// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "engine/ops/conv2d.h"
#include "engine/ops/conv2d_transpose.h"
#include "engine/ops/input_conv2d.h"
#include "engine/ops/quantize.h"
#include "engine/ops/recurrent.h"
