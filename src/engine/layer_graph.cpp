/*
 * Turns one layer into its chain of nodes. The chain starts with the operations of the layer's
 * type. Its activation follows, then global average pooling for a v2 layer that pools by average,
 * then output rescaling when the layer carries "output_scales". Each operation becomes a Node that
 * shares the layer, and the order of the appends is the order in which the nodes run.
 */
#include "engine/layer_graph.h"

#include <stdexcept>
#include <string>

#include "engine/activation_ops.h"
#include "engine/layer_setups.h"
#include "engine/pooling_ops.h"
#include "engine/shared_ops.h"

namespace lumeq {
namespace sw {
namespace {

// The operations of the layer's own type.
void set_type_operations(const Layer& layer, std::vector<Operation>* ops) {
  const TypeSetupEntry* entry = find_type_setup(layer.params()->layer_type());
  // A type with no table row adds nothing. A row with a null set-up is refused by name, so the
  // mapping fails.
  if (!entry) {
    return;
  }
  if (!entry->setup) {
    throw std::runtime_error("The layer " + layer.get_name() + " cannot run in software: the operations of " +
                             entry->type_name + " layers are not available yet.");
  }
  entry->setup(layer, ops);
}

}  // namespace

Graph get_layer_graph(std::shared_ptr<Layer> layer) {
  if (!layer) {
    throw std::invalid_argument("A software sequence cannot take an empty layer.");
  }
  const LayerParams& params = *layer->params();
  // InputData gives an empty graph: it has no operations of its own.
  if (params.layer_type() == LayerType::InputData) {
    return {};
  }
  std::vector<Operation> ops;
  set_type_operations(*layer, &ops);
  set_layer_activation(*layer, &ops);
  if (layer->ip_version() == IpVersion::v2 && layer->has_pooling(PoolType::Average)) {
    set_global_average_pooling_op(&ops, params.get("post_op_buffer_bits"));
  }
  if (layer->variables().has("output_scales")) {
    set_layer_scale_out_op(*layer, &ops);
  }
  Graph graph;
  graph.reserve(ops.size());
  for (Operation& operation : ops) {
    graph.push_back(std::make_shared<Node>(Node{std::move(operation), layer}));
  }
  return graph;
}

}  // namespace sw
}  // namespace lumeq
