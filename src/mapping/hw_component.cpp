/*
 * Placement equality for components: type, ident and memory needs must match, and the split parts
 * must both be absent or match field by field.
 */
#include "mapping/hw_component.h"

namespace lumeq {
namespace hw {
namespace {

bool same_part(const NpPart& a, const NpPart& b) {
  return a.start_neuron == b.start_neuron && a.filters == b.filters &&
         a.spatial_partition == b.spatial_partition && a.input_partition == b.input_partition;
}

}  // namespace

bool Component::operator==(const Component& o) const {
  if (type != o.type || ident != o.ident || mem_info != o.mem_info || np_part.has_value() != o.np_part.has_value()) {
    return false;
  }
  // Presence was already found equal, so one absent part means both are absent.
  return !np_part || same_part(*np_part, *o.np_part);
}

}  // namespace hw
}  // namespace lumeq
