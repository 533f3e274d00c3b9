// Where each node of a software run list takes its inputs from.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "engine/sw_node.h"

namespace lumeq {
namespace sw {

struct Routing {
  // (node index, slot index) pairs fed by one source.
  using Targets = std::vector<std::pair<size_t, size_t>>;

  // Entry 0: the slots fed by the sample input; entry m + 1: the slots fed
  // by the output of node m.
  std::vector<Targets> entries;
  // The number of input slots of each node.
  std::vector<size_t> slot_counts;
};

// A node that follows a node of the same layer continues its chain (one
// slot). Otherwise it starts its layer's chain, with one slot per inbound
// layer, fed by the last node of that layer in the run list, or by the
// sample input when the inbound layer lies before the run list or is an
// InputData layer without inbound layers (an InputData layer with inbound
// layers stands for its first inbound layer).
Routing build_routing(const Graph& run);

}  // namespace sw
}  // namespace lumeq
