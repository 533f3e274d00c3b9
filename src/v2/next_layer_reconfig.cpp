/*
 * Looks up the next layer's component on a given NP ident and, only when there is one, writes that
 * layer's partial reconfiguration block through update_partial_reconfig_regs, passing the FNP
 * input padding kind from next_layer_input_padding. Otherwise the image is left unchanged.
 */
#include "v2/next_layer_reconfig.h"

#include "v2/fnp_input_geometry.h"
#include "v2/mesh_routing.h"

namespace lumeq {
namespace v2 {

uint32_t next_layer_input_padding(const Layer& next) {
  const InputPadding padding = next.is_mappable_on(hw::BasicType::FNP) ? get_fnp_supported_padding(next, false)
                                                                        : InputPadding::InvalidPadding;
  return static_cast<uint32_t>(padding);
}

const hw::Component* component_on(const LayerMappingView& next_mapping, const hw::Ident& ident) {
  // A linear scan where the first match wins, so duplicate idents resolve to the earliest
  // component.
  for (const hw::Component& c : next_mapping.components) {
    if (c.ident == ident) return &c;
  }
  return nullptr;
}

void update_next_layer_reconfig(NpRegisters* regs, const hw::Ident& ident, const Layer* next,
                                const LayerMappingView* next_mapping, bool ends_pass) {
  if (!next || !next_mapping) return;
  const hw::Component* shared = component_on(*next_mapping, ident);
  if (!shared) return;
  update_partial_reconfig_regs(regs, *next, *next_mapping, *shared, ends_pass, next_layer_input_padding(*next));
}

}  // namespace v2
}  // namespace lumeq
