// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "engine/layer_graph.h"
#include "engine/learn.h"
#include "engine/ops/activation.h"
#include "engine/ops/convert.h"
#include "engine/ops/dequantize.h"
#include "engine/ops/fifo.h"
#include "engine/ops/fully_connected.h"
#include "engine/ops/matmul.h"
#include "engine/ops/merge.h"
#include "engine/ops/pooling.h"
#include "engine/ops/shift.h"
#include "engine/software_backend.h"
#include "engine/sw_node.h"
#include "engine/sw_sequence.h"
