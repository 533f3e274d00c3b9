// Whether a FullyConnected layer fits a first-generation fully connected
// processor (FNP), including the checks that guard on-chip learning, and
// whether its memory image fits inside an FNP3.
#pragma once

#include "mapping/hardware_constraints.h"
#include "mapping/hw_version.h"
#include "mapping/mapping_status.h"
#include "model/layer.h"

namespace lumeq {
namespace v1 {

// Input bit width, input size (81920 elements, 57334 on Quill_v2), input
// dimensions of a spatial input, weight bits, activation bits and the FNP
// input memory. Throws std::bad_cast for a layer of another class.
MappingStatus check_fnp_common_constraints(const HardwareConstraints& constraints, const Layer& layer,
                                           HwVersion version);

// The common rules, then (when they hold) the range of the weight values
// and, for a layer compiled for learning, its number of weights per neuron.
MappingStatus check_fnp_constraints(const HardwareConstraints& constraints, const Layer& layer, HwVersion version);

// Whether the layer's FNP memory image fits an FNP3.
bool check_fnp3_sram_size(const HardwareConstraints& constraints, const Layer& layer);

}  // namespace v1
}  // namespace lumeq
