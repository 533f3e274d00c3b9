// Questions the hardware mapping asks about the layer graph of a model:
// depths, the branches below a split, which layer carries out a merge on the
// hardware, the roles of layers in skip connections, the first, last, next
// and previous layers that occupy neural processors, and the group of layers
// that must go to one backend together.
//
// Every function reads the graph through the Layer interface and never
// changes it. Layers are compared by identity (the object address). A query
// given GraphFacts answers as the same query without them would.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/layer.h"

namespace lumeq {

using LayerList = std::vector<std::shared_ptr<Layer>>;

// Depths already computed, keyed by layer identity; owned by the caller.
using DepthMemo = std::unordered_map<std::shared_ptr<Layer>, unsigned int>;

// What the queries learn about the links of one graph: the depths, and the
// main branch below each layer. A query handed these answers from them and
// adds what it learns, so a caller that asks about every layer of a graph
// walks it once rather than once per question. Hand them only to queries
// about the graph they were learned from, and only while its links stay as
// they were: a mapping call keeps one for the model it maps, which cannot
// change while it is mapped. Every query without them is stateless.
class GraphFacts {
 public:
  struct Links;

  GraphFacts();
  ~GraphFacts();
  GraphFacts(const GraphFacts&) = delete;
  GraphFacts& operator=(const GraphFacts&) = delete;

  // The depths learned, as a memo for get_layer_depth.
  DepthMemo* depths() { return &depths_; }
  Links& links() { return *links_; }

 private:
  DepthMemo depths_;
  std::unique_ptr<Links> links_;
};

// A layer without inbound layers has depth 1 (and is never entered in the
// memo); any other layer the largest depth of its inbound layers, plus 1
// unless it is a merge-type layer. A null layer has depth 0. Enters every
// depth it computes in `depths`.
unsigned int get_layer_depth(const std::shared_ptr<Layer>& layer, DepthMemo* depths);

// Stable sort by depth; layers without inbound layers come first.
void sort_by_depth(LayerList* layers);
void sort_by_depth(LayerList* layers, GraphFacts& graph);

// The shallowest layer found in both lists (the earliest in `a` among equal
// depths); null when the lists share none.
std::shared_ptr<Layer> lowest_common_layer(const LayerList& a, const LayerList& b);

// The chains below a layer, in depth order and down to the end of the
// graph: `first` the main branch, `second` the skip branch (empty unless
// the layer has exactly two outbound layers).
std::pair<LayerList, LayerList> get_skipconnect_branch(const std::shared_ptr<Layer>& layer);
std::pair<LayerList, LayerList> get_skipconnect_branch(const std::shared_ptr<Layer>& layer, GraphFacts& graph);

// More than one outbound layer.
bool is_split_layer(const std::shared_ptr<Layer>& layer);
// A convolution that carries out the merge-type layer feeding it and reads
// the skip branch through a skip-DMA load channel.
bool is_merge(const std::shared_ptr<Layer>& layer);
bool is_merge(const std::shared_ptr<Layer>& layer, GraphFacts& graph);
// A merge layer whose merge-type input also feeds other layers.
bool is_dual_output_layer(const std::shared_ptr<Layer>& layer);
bool is_dual_output_layer(const std::shared_ptr<Layer>& layer, GraphFacts& graph);
// A dual-output layer whose two consumers sit at different depths: its
// second output needs a skip-DMA store channel of its own.
bool is_dual_output_to_store_dma(const std::shared_ptr<Layer>& layer);
bool is_dual_output_to_store_dma(const std::shared_ptr<Layer>& layer, GraphFacts& graph);

// The layer that stands for `layer` on the hardware: the layer itself, or
// for a merge-type layer the consumer that carries it out (null when none).
std::shared_ptr<Layer> get_mappable_layer(const std::shared_ptr<Layer>& layer);
std::shared_ptr<Layer> get_mappable_layer(const std::shared_ptr<Layer>& layer, GraphFacts& graph);

// Exactly two outbound layers whose mappable layers have equal depths.
bool is_alt_layer(const std::shared_ptr<Layer>& layer, DepthMemo* depths);
bool is_alt_layer(const std::shared_ptr<Layer>& layer, GraphFacts& graph);
// The shallow end of a skip connection: its output waits in memory until
// the merge.
bool is_skip_layer(const std::shared_ptr<Layer>& layer);
bool is_skip_layer(const std::shared_ptr<Layer>& layer, GraphFacts& graph);
bool layer_need_load_dma(const std::shared_ptr<Layer>& layer);
bool layer_need_load_dma(const std::shared_ptr<Layer>& layer, GraphFacts& graph);
bool layer_need_store_dma(const std::shared_ptr<Layer>& layer);
bool layer_need_store_dma(const std::shared_ptr<Layer>& layer, GraphFacts& graph);

// The number of branches leaving a run of layers (unsigned, wrapping).
std::size_t get_out_branches_count(const LayerList& layers);

// The layers that run on neural processors (neither host-side nor
// merge-type) at the start and the end of a run; null when there is none.
std::shared_ptr<Layer> first_mappable_layer(const LayerList& layers);
std::shared_ptr<Layer> first_mappable_layer(const LayerList& layers, GraphFacts& graph);
std::shared_ptr<Layer> last_mappable_layer(const LayerList& layers);
std::shared_ptr<Layer> last_mappable_layer(const LayerList& layers, GraphFacts& graph);
// The mappable layer fed by `layer`, and the one producing its input.
std::shared_ptr<Layer> next_mappable_layer(const std::shared_ptr<Layer>& layer);
std::shared_ptr<Layer> next_mappable_layer(const std::shared_ptr<Layer>& layer, GraphFacts& graph);
std::shared_ptr<Layer> previous_mappable_layer(const std::shared_ptr<Layer>& layer);
std::shared_ptr<Layer> previous_mappable_layer(const std::shared_ptr<Layer>& layer, GraphFacts& graph);

// The leading group of `layers` that must be mapped by one backend: it ends
// once every branch opened inside it has joined again, never on a
// merge-type layer. The whole list when that never happens.
LayerList get_layers_to_map_together(const LayerList& layers);

}  // namespace lumeq
