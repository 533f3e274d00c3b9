// Whether a Dense1D layer can run on a fully connected processor (FNP).
#pragma once

#include "mapping/hardware_constraints.h"
#include "mapping/mapping_status.h"
#include "model/layer.h"

namespace lumeq {
namespace v2 {

// Checks the bit widths, the activation, the input layout and the input and
// input-shift memories of a Dense1D layer. `previous` is the layer feeding
// it, null when the layer is the first one being mapped (its input is then
// flattened). Every broken rule is reported in one status; the memory rules
// are checked only when every other rule holds.
MappingStatus check_fnp_constraints(const HardwareConstraints& constraints, const Layer& layer,
                                    const Layer* previous);

}  // namespace v2
}  // namespace lumeq
