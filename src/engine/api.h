// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "engine/ops/activation.h"
#include "engine/ops/convert.h"
#include "engine/ops/dequantize.h"
#include "engine/ops/fifo.h"
#include "engine/ops/fully_connected.h"
#include "engine/ops/matmul.h"
#include "engine/ops/merge.h"
#include "engine/ops/pooling.h"
#include "engine/ops/shift.h"
