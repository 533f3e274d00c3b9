// The recorders of first-generation NP layers take the routing of the
// layer (and of the next pass's first layer) explicitly; this calls them
// with the routing read from the layers' mappings.
#pragma once

#include <memory>
#include <vector>

#include "mapping/hw_ident.h"
#include "model/layer.h"
#include "program/program_record.h"
#include "v1/layer_routing.h"

namespace lumeq {

class Device;

namespace v1 {

// A recorder of one layer kind: device, layer, its routing, the next
// pass's first layer and its routing (both null when there is none),
// ib_spikes, mesh_flag, the NPs to leave out, registers_only.
using RoutedRecorder = std::unique_ptr<program::Record> (*)(const Device&, const Layer&, const LayerRouting&,
                                                             const Layer*, const LayerRouting*, bool, bool,
                                                             const std::vector<hw::Ident>&, bool);

// Calls `recorder` with the routing of `layer` and of `next` (may be null)
// read from their mappings; throws std::runtime_error for a layer without
// a hardware mapping.
std::unique_ptr<program::Record> record_from_mappings(RoutedRecorder recorder, const Device& device,
                                                      const Layer& layer, const std::shared_ptr<Layer>& next,
                                                      bool ib_spikes, bool mesh_flag,
                                                      const std::vector<hw::Ident>& nps, bool registers_only);

}  // namespace v1
}  // namespace lumeq
