// Operation set-ups of the merge layers.
#pragma once

#include <vector>

#include "engine/sw_node.h"

namespace lumeq {
namespace sw {

// Add: its two inputs aligned by "a_shift" and "b_shift", summed with
// saturation to "buffer_bits", shifted out by "output_shift" to
// "output_bits".
void set_add_operations(std::vector<Operation>* ops);

// Concatenate: all its inputs joined along the channels, in input order.
void set_concatenate_operations(std::vector<Operation>* ops);

}  // namespace sw
}  // namespace lumeq
