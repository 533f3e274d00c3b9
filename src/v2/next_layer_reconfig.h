// The partial reconfiguration an NP register image carries when the next
// layer of the pass runs on the same NP.
#pragma once

#include "mapping/hw_ident.h"
#include "model/layer.h"
#include "v2/layer_mapping_view.h"
#include "v2/np_register_fields.h"

namespace lumeq {
namespace v2 {

// The FNP input padding kind update_partial_reconfig_regs takes for `next`:
// its supported padding when it runs on an FNP (never the flattened model
// input: it opens a new pass), else 0.
uint32_t next_layer_input_padding(const Layer& next);

// The component of `next_mapping` placed on `ident`, or null.
const hw::Component* component_on(const LayerMappingView& next_mapping, const hw::Ident& ident);

// When `next` (with its mapping `next_mapping`; both may be null) runs on
// the NP `ident`, writes its partial reconfiguration block into `regs`
// (update_partial_reconfig_regs, with the FNP input padding of `next` when
// it runs on an FNP). Else leaves `regs` unchanged.
void update_next_layer_reconfig(NpRegisters* regs, const hw::Ident& ident, const Layer* next,
                                const LayerMappingView* next_mapping, bool ends_pass);

}  // namespace v2
}  // namespace lumeq
