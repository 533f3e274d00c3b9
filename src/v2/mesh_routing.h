// Routing words of a v2 NP register image (where the NP's input comes from,
// where its output goes and under which layer index), the spike-input
// switch, the configuration-DMA word of FNPs, and the partial
// reconfiguration block that describes the next layer of the pass when it
// runs on the same NP.
#pragma once

#include <cstdint>
#include <vector>

#include "mapping/hw_component.h"
#include "model/layer.h"
#include "v2/layer_mapping_view.h"
#include "v2/np_register_fields.h"

namespace lumeq {
namespace v2 {

// Words 44 to 47 (and 52 for alternate layers). `destinations` must not be
// empty. With `p2p_out` (`p2p_in`) the destinations (sources) must be one
// NP, else std::runtime_error "Cannot use P2P OUT mode for multiple NPs."
// ("Cannot use P2P IN mode for multiple NPs."). `pass_end` is set for the
// last mappable layer of a pass that another pass follows.
void format_mesh_registers_set_output_to_NPs(NpRegisters* regs, const std::vector<hw::Component>& sources,
                                             const std::vector<hw::Component>& components,
                                             const std::vector<hw::Component>& destinations,
                                             const AltLayerView* alt, uint8_t destination_index, bool p2p_in,
                                             bool p2p_out, bool pass_end);

// The same from a layer's mapping: its sources, components, destinations,
// alternate-layer record, destination index and P2P flags.
void format_mesh_registers_set_output_to_NPs(NpRegisters* regs, const LayerMappingView& mapping, bool pass_end);

// Word 49: the mesh's configuration DMA endpoint.
void format_mesh_cfg_dma_reg(NpRegisters* regs, const hw::Ident& cfg_dma);

// Word 2 bit 7: the NP takes spikes on its input.
void set_ib_spikes(NpRegisters* regs);

// The partial reconfiguration block for the next layer of the pass, run on
// this NP as `component`. `next_mapping` is that layer's mapping;
// `fnp_input_padding` is its FNP input padding kind (0 invalid, 1 none,
// 2 row, 3 line) and is read only when it runs on an FNP. The next layer
// must have an inbound layer (std::invalid_argument otherwise) and the
// component its split part (std::invalid_argument otherwise). Throws
// std::runtime_error "Unsupported padding." for an FNP layer of padding
// kind 0, the overflow message for sizes or counts wider than their fields.
void update_partial_reconfig_regs(NpRegisters* regs, const Layer& next, const LayerMappingView& next_mapping,
                                  const hw::Component& component, bool pass_end, uint32_t fnp_input_padding);

}  // namespace v2
}  // namespace lumeq
