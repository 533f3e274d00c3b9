// Whether an Add or a Concatenate layer can be mapped. On the second
// generation such a layer has no neural processor of its own: the CNP layer
// that follows it carries out the merge.
#pragma once

#include "mapping/mapping_status.h"
#include "model/layer.h"

namespace lumeq {
namespace v2 {

// Checks the output width and the per-channel shifts of an Add layer
// ("a_shift", "b_shift", "output_shift") and its links: a CNP layer must
// follow it, its inbound layers must be convolutions or merges and must be
// distinct. Broken rules are reported in one status; distinct inbound
// layers are required above all, their failure replaces every other one.
MappingStatus check_add_constraints(const Layer& layer);

// The link rules of check_add_constraints for a Concatenate layer.
MappingStatus check_concatenate_constraints(const Layer& layer);

}  // namespace v2
}  // namespace lumeq
