// The program of a Dense1D layer on a v2 fully connected processor.
#pragma once

#include <memory>
#include <vector>

#include "device/device.h"
#include "mapping/hardware_constraints.h"
#include "mapping/hw_ident.h"
#include "model/layer.h"
#include "program/program_record.h"
#include "v2/layer_mapping_view.h"

namespace lumeq {
namespace v2 {

// The record of the one FNP (FNP2 or FNP3) the layer occupies, the first
// component of `mapping`: its register image and input-shift image, then,
// unless `unused_nps`, its FNP memory (an FnpMemory block on an FNP3, the
// record's FNP2 filters track on an FNP2). An FNP listed in `excluded_nps`
// gets an empty record. `next_mapping` is the mapping of `next_layer`; the
// other arguments are those of LayerRecorder::record_layer. The input is
// flattened when `layer` is `first_layer`. Throws std::invalid_argument for
// a mapping without components; the writers' errors pass through.
std::unique_ptr<program::Record> record_program_dense1d_layer(
    const Device& device, const HardwareConstraints& constraints, const Layer& layer, const LayerMappingView& mapping,
    const Layer& first_layer, const Layer* next_layer, const LayerMappingView* next_mapping,
    bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps, bool unused_nps);

}  // namespace v2
}  // namespace lumeq
