// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "engine/layer_graph.h"
#include "engine/learn.h"
#include "engine/software_backend.h"
#include "engine/sw_node.h"
#include "engine/sw_sequence.h"
