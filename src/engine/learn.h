#pragma once

#include <cstdint>
#include <memory>

#include "model/dense.h"
#include "model/layer.h"

namespace lumeq {
namespace learn {

// One learning step of `layer` (a layer compiled for learning) for one
// sample: `input` is the sample's input to the layer, `potentials` the output
// of the layer's main operation for it, `label` the sample's class or -1.
// Updates the layer's learning variables in place and advances the
// sequence's input-selection counter `selection_offset`.
void learn(std::shared_ptr<const Dense> input, const Dense& potentials, Layer* layer, uint8_t* selection_offset,
           int label);

}  // namespace learn
}  // namespace lumeq
