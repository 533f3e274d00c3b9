// The building blocks of a software sequence: the operations a layer becomes
// and the learning step of a sequence's last layer.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "model/dense.h"
#include "model/layer.h"

namespace lumeq {
namespace sw {

// One step of a layer's chain: takes one tensor per input slot and the layer
// (read when the operation runs), returns a new tensor. Whatever the set-up
// fixed is captured by value. Several samples run one operation object at
// the same time, so an operation changes nothing shared between samples
// (except the temporal layers' state, which only ever sees one sample).
using Operation =
    std::function<std::shared_ptr<const Dense>(const std::vector<std::shared_ptr<const Dense>>& inputs,
                                               const Layer& layer)>;

// An operation and the layer it belongs to. Consecutive nodes of one layer
// form its chain: the first takes the layer's inputs, each further node the
// output of the one before it.
struct Node {
  Operation operation;
  std::shared_ptr<Layer> layer;
};

using Graph = std::vector<std::shared_ptr<Node>>;

// One learning step of the learning layer for one sample: its input, the
// output of its main operation (potentials) and the sample's label (-1 for
// none). Empty when the layer cannot learn.
using LearningOperation =
    std::function<void(std::shared_ptr<const Dense> input, const Dense& potentials, int label)>;

// Appends the nodes of `subgraph` to `graph`, in order, sharing them.
void add_subgraph(Graph* graph, Graph subgraph);

}  // namespace sw
}  // namespace lumeq
