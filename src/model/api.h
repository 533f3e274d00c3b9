// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "model/backends.h"
#include "model/bitwidth.h"
#include "model/dense.h"
#include "model/helpers.h"
#include "model/layer.h"
#include "model/layer_enums.h"
#include "model/layer_impl.h"
#include "model/layer_params.h"
#include "model/learning_setup.h"
#include "model/model.h"
#include "model/model_impl.h"
#include "model/shape.h"
#include "model/tensor.h"
#include "model/tensor_type.h"
#include "model/variables.h"
#include "model/version.h"
