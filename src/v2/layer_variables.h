// Reading a layer's optional variables.
#pragma once

#include "model/dense.h"
#include "model/layer.h"

namespace lumeq {
namespace v2 {

// The layer's variable `name`, or null when the layer has none of that name.
inline const Dense* variable_or_null(const Layer& layer, const char* name) {
  return layer.variables().has(name) ? layer.variables().get(name).get() : nullptr;
}

}  // namespace v2
}  // namespace lumeq
