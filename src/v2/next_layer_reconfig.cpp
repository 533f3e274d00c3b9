#include "v2/next_layer_reconfig.h"

#include "v2/fnp_input_geometry.h"
#include "v2/mesh_routing.h"

namespace lumeq {
namespace v2 {

const hw::Component* component_on(const LayerMappingView& next_mapping, const hw::Ident& ident) {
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
  // The next layer opens a new pass: its input is never the flattened
  // model input.
  const InputPadding padding = next->is_mappable_on(hw::BasicType::FNP) ? get_fnp_supported_padding(*next, false)
                                                                         : InputPadding::InvalidPadding;
  update_partial_reconfig_regs(regs, *next, *next_mapping, *shared, ends_pass, static_cast<uint32_t>(padding));
}

}  // namespace v2
}  // namespace lumeq
