// The post-processing tail of a convolution or matmul layer's chain (bias,
// max pooling, ReLU, rescale) run as one operation: one pass over the
// accumulator instead of one pass and one tensor per node. The layer's nodes
// stay as they are; a sequence runs the tail in their place, with the same
// results, and the tail runs the nodes' own operations whenever its single
// pass cannot take what it is given (another element type, a width beyond
// 32 bits, an operand the kernels would refuse), so errors are theirs too.
//
// A tail starts from the layer's kernel: a convolution hands each finished
// output column to the tail (or applies the tail's folded form in its
// registers, or, when the layer pools, pools the column first), and the
// layer's int32 sums never reach memory; a matrix product post-processes
// each row of sums as it makes it.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/sw_node.h"

namespace lumeq {
namespace sw {

// The nodes `first` to the end of a chain of `length` nodes, as one
// operation taking the input of node `first`. An empty operation: the layer
// has no tail to fuse.
struct FusedTail {
  size_t first = 0;
  size_t length = 0;
  Operation operation;
};

// The fused tail of `layer`, whose nodes `chain` get_layer_graph made.
FusedTail get_fused_tail(const std::shared_ptr<Layer>& layer, const Graph& chain);

}  // namespace sw
}  // namespace lumeq
