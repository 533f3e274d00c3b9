#include "mapping/graph_utils.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "mapping/hw_basic_type.h"

namespace lumeq {

// The main branch below a layer is a chain: its first layer, then the first
// layer of that layer's main branch, and so on down to a layer without
// outbound layers. Each layer's depth is at least that of its inbound
// layers, so the chain is already in depth order and sorting it changes
// nothing. One link per layer therefore describes every branch, and two
// chains that meet share everything below the meeting point.
struct BranchLink {
  std::shared_ptr<Layer> next;  // first layer of the main branch; null without outbound layers
  std::shared_ptr<Layer> last;  // the layer the chain from this layer ends at
  size_t length = 0;            // layers of the chain from this layer, itself included
};

struct GraphFacts::Links {
  std::unordered_map<std::shared_ptr<Layer>, BranchLink> of;
};

GraphFacts::GraphFacts() : links_(std::make_unique<Links>()) {}

GraphFacts::~GraphFacts() = default;

namespace {

bool accepts(const std::shared_ptr<Layer>& layer, hw::BasicType type) { return layer && layer->is_mappable_on(type); }

bool is_merge_type(const std::shared_ptr<Layer>& layer) { return accepts(layer, hw::BasicType::Merge); }

bool is_conv_type(const std::shared_ptr<Layer>& layer) { return accepts(layer, hw::BasicType::CNP); }

bool is_temporal_buffer(const std::shared_ptr<Layer>& layer) { return accepts(layer, hw::BasicType::TNP_B); }

unsigned int depth_of(const std::shared_ptr<Layer>& layer, GraphFacts& facts) {
  return get_layer_depth(layer, facts.depths());
}

// The outbound layers a layer's main branch is chosen from: the second one
// counts only when there are exactly two.
LayerList branch_starts(const std::shared_ptr<Layer>& layer) {
  LayerList outs = layer->outbound_layers();
  if (outs.size() > 2) {
    outs.resize(1);
  }
  return outs;
}

const BranchLink& link_of(const std::shared_ptr<Layer>& layer, GraphFacts& facts);

std::shared_ptr<Layer> next_of(const std::shared_ptr<Layer>& layer, GraphFacts& facts) {
  return layer ? link_of(layer, facts).next : nullptr;
}

size_t length_of(const std::shared_ptr<Layer>& layer, GraphFacts& facts) {
  return layer ? link_of(layer, facts).length : 0;
}

// Where the chains from `a` and from `b` meet (null when they never do),
// with the layer each passes just before it (null when it starts there).
struct Meeting {
  std::shared_ptr<Layer> common;
  std::shared_ptr<Layer> before_a;
  std::shared_ptr<Layer> before_b;
};

// Chains that meet coincide from there on, so the meeting point lies as
// many layers above the end in both: step the longer chain down to the
// length of the other, then both together.
Meeting meeting_of(std::shared_ptr<Layer> a, std::shared_ptr<Layer> b, GraphFacts& facts) {
  Meeting m;
  size_t length_a = length_of(a, facts);
  size_t length_b = length_of(b, facts);
  for (; length_a > length_b; --length_a) {
    m.before_a = std::exchange(a, next_of(a, facts));
  }
  for (; length_b > length_a; --length_b) {
    m.before_b = std::exchange(b, next_of(b, facts));
  }
  while (a != b) {
    m.before_a = std::exchange(a, next_of(a, facts));
    m.before_b = std::exchange(b, next_of(b, facts));
  }
  m.common = a;
  return m;
}

// The longer-branch rule for the chains from `a` (the default's branch) and
// from `b`, null for an empty branch: true when the second wins, its branch
// reaching the layer both share through a deeper layer (or, sharing none,
// ending deeper). Equal depths keep the default.
bool second_branch_is_longer(const std::shared_ptr<Layer>& a, const std::shared_ptr<Layer>& b,
                             const Meeting& m, GraphFacts& facts) {
  if (!b || b == m.common) {
    return false;
  }
  unsigned int before_a = 0;
  if (a && a != m.common) {
    before_a = depth_of(m.common ? m.before_a : link_of(a, facts).last, facts);
  }
  return before_a < depth_of(m.common ? m.before_b : link_of(b, facts).last, facts);
}

BranchLink make_link(const std::shared_ptr<Layer>& layer, const LayerList& starts, GraphFacts& facts) {
  if (starts.empty()) {
    return {nullptr, layer, 1};
  }
  std::shared_ptr<Layer> next = starts[0];
  if (starts.size() == 2) {
    const Meeting m = meeting_of(starts[0], starts[1], facts);
    if (m.common && second_branch_is_longer(starts[0], starts[1], m, facts)) {
      next = starts[1];
    }
  }
  const BranchLink& below = facts.links().of.at(next);
  return {next, below.last, below.length + 1};
}

// The links of a layer and of everything its branches pass, made bottom-up
// with a stack of our own: a deep model would exhaust the call stack.
const BranchLink& link_of(const std::shared_ptr<Layer>& layer, GraphFacts& facts) {
  auto& links = facts.links().of;
  const auto known = links.find(layer);
  if (known != links.end()) {
    return known->second;
  }
  std::vector<std::pair<std::shared_ptr<Layer>, LayerList>> pending;
  pending.emplace_back(layer, branch_starts(layer));
  while (!pending.empty()) {
    const auto missing = std::find_if(pending.back().second.begin(), pending.back().second.end(),
                                      [&](const auto& start) { return links.count(start) == 0; });
    if (missing != pending.back().second.end()) {
      const std::shared_ptr<Layer> start = *missing;
      pending.emplace_back(start, branch_starts(start));
      continue;
    }
    const auto& [done, starts] = pending.back();
    links.emplace(done, make_link(done, starts, facts));
    pending.pop_back();
  }
  return links.at(layer);
}

// The chain from `start` to the end of the graph.
LayerList chain_from(std::shared_ptr<Layer> start, GraphFacts& facts) {
  LayerList chain;
  chain.reserve(length_of(start, facts));
  for (; start; start = next_of(start, facts)) {
    chain.push_back(start);
  }
  return chain;
}

// Whether `layer` lies on the main branch below `from`. The branch runs in
// depth order, so the walk stops below the layer's depth.
bool on_main_branch(const std::shared_ptr<Layer>& from, const std::shared_ptr<Layer>& layer, GraphFacts& facts) {
  const unsigned int depth = depth_of(layer, facts);
  for (std::shared_ptr<Layer> at = next_of(from, facts); at && depth_of(at, facts) <= depth; at = next_of(at, facts)) {
    if (at == layer) {
      return true;
    }
  }
  return false;
}

// Of two candidates, the one whose main branch is the longer.
const std::shared_ptr<Layer>& longer_of(const std::shared_ptr<Layer>& x, const std::shared_ptr<Layer>& y,
                                        GraphFacts& facts) {
  const std::shared_ptr<Layer> a = next_of(x, facts);
  const std::shared_ptr<Layer> b = next_of(y, facts);
  return second_branch_is_longer(a, b, meeting_of(a, b, facts), facts) ? y : x;
}

LayerList mappable_layers_of(const LayerList& layers, GraphFacts& facts) {
  LayerList result;
  result.reserve(layers.size());
  for (const auto& layer : layers) {
    result.push_back(get_mappable_layer(layer, facts));
  }
  return result;
}

// The layers that occupy neural processors, sorted by depth.
LayerList np_candidates(const LayerList& layers, GraphFacts& facts) {
  LayerList candidates;
  for (const auto& layer : layers) {
    if (layer && !is_merge_type(layer) && !accepts(layer, hw::BasicType::None)) {
      candidates.push_back(layer);
    }
  }
  sort_by_depth(&candidates, facts);
  return candidates;
}

// Depths of the mappable layers of two consumers, in one memo; false when
// either has no mappable layer.
bool consumer_depths(const std::shared_ptr<Layer>& a, const std::shared_ptr<Layer>& b, DepthMemo* depths,
                     GraphFacts& facts, unsigned int* depth_a, unsigned int* depth_b) {
  const std::shared_ptr<Layer> mappable_a = get_mappable_layer(a, facts);
  const std::shared_ptr<Layer> mappable_b = get_mappable_layer(b, facts);
  if (!mappable_a || !mappable_b) {
    return false;
  }
  *depth_a = get_layer_depth(mappable_a, depths);
  *depth_b = get_layer_depth(mappable_b, depths);
  return true;
}

// Two outbound layers whose mappable layers have depths equal in `depths`.
bool alt_layer(const std::shared_ptr<Layer>& layer, DepthMemo* depths, GraphFacts& facts) {
  if (!layer) {
    return false;
  }
  const LayerList outs = layer->outbound_layers();
  unsigned int depth0 = 0;
  unsigned int depth1 = 0;
  return outs.size() == 2 && consumer_depths(outs[0], outs[1], depths, facts, &depth0, &depth1) && depth0 == depth1;
}

// A query without facts learns them afresh: nothing outlives the call.
template <typename Result, typename Argument>
Result afresh(Result (*query)(const Argument&, GraphFacts&), const Argument& argument) {
  GraphFacts fresh;
  return query(argument, fresh);
}

// Open branches after one more layer of a run: what it sends out, minus
// what it takes in (the run's first layer counts one input).
uint64_t open_after(uint64_t open, const std::shared_ptr<Layer>& layer, bool first) {
  open += layer->outbound_layers().size();
  return open - (first ? 1u : layer->inbound_layers().size());
}

}  // namespace

unsigned int get_layer_depth(const std::shared_ptr<Layer>& layer, DepthMemo* depths) {
  if (!layer) {
    return 0;
  }
  const auto known = depths->find(layer);
  if (known != depths->end()) {
    return known->second;
  }
  // Depth first with a stack of our own, inbound layers in order: a deep
  // model would exhaust the call stack.
  struct Pending {
    std::shared_ptr<Layer> layer;
    LayerList inbounds;
    size_t next = 0;
    unsigned int deepest = 0;  // of the inbound layers seen so far
  };
  std::vector<Pending> pending;
  pending.push_back({layer, layer->inbound_layers()});
  if (pending.back().inbounds.empty()) {
    return 1;
  }
  unsigned int depth = 0;
  while (!pending.empty()) {
    Pending& top = pending.back();
    if (top.next < top.inbounds.size()) {
      std::shared_ptr<Layer> inbound = top.inbounds[top.next++];
      const auto held = depths->find(inbound);
      LayerList above = held == depths->end() ? inbound->inbound_layers() : LayerList{};
      if (held == depths->end() && !above.empty()) {
        pending.push_back({std::move(inbound), std::move(above)});
      } else {
        top.deepest = std::max(top.deepest, held == depths->end() ? 1u : held->second);
      }
      continue;
    }
    depth = top.deepest + (is_merge_type(top.layer) ? 0 : 1);
    depths->emplace(top.layer, depth);
    pending.pop_back();
    if (!pending.empty()) {
      pending.back().deepest = std::max(pending.back().deepest, depth);
    }
  }
  return depth;
}

void sort_by_depth(LayerList* layers) {
  GraphFacts fresh;
  sort_by_depth(layers, fresh);
}

void sort_by_depth(LayerList* layers, GraphFacts& graph) {
  // Layers without inbound layers sort before everything, merge-type layers
  // of depth 1 included.
  std::vector<std::pair<unsigned int, std::shared_ptr<Layer>>> keyed;
  keyed.reserve(layers->size());
  for (const auto& layer : *layers) {
    const bool source = !layer || layer->inbound_layers().empty();
    keyed.emplace_back(source ? 0u : depth_of(layer, graph), layer);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) {
    (*layers)[i] = std::move(keyed[i].second);
  }
}

std::shared_ptr<Layer> lowest_common_layer(const LayerList& a, const LayerList& b) {
  std::unordered_set<const Layer*> in_b;
  for (const auto& layer : b) {
    in_b.insert(layer.get());
  }
  LayerList common;
  for (const auto& layer : a) {
    if (in_b.count(layer.get()) != 0) {
      common.push_back(layer);
    }
  }
  if (common.empty()) {
    return nullptr;
  }
  sort_by_depth(&common);
  return common.front();
}

std::pair<LayerList, LayerList> get_skipconnect_branch(const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  std::pair<LayerList, LayerList> branches;
  if (!layer) {
    return branches;
  }
  const LayerList starts = branch_starts(layer);
  if (starts.empty()) {
    return branches;
  }
  const std::shared_ptr<Layer> main = next_of(layer, graph);
  branches.first = chain_from(main, graph);
  if (starts.size() == 2) {
    branches.second = chain_from(main == starts[0] ? starts[1] : starts[0], graph);
  }
  return branches;
}

bool is_split_layer(const std::shared_ptr<Layer>& layer) { return layer && layer->outbound_layers().size() > 1; }

bool is_merge(const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  if (!is_conv_type(layer)) {
    return false;
  }
  const LayerList inbounds = layer->inbound_layers();
  if (inbounds.empty() || !is_merge_type(inbounds[0])) {
    return false;
  }
  const LayerList consumers = inbounds[0]->outbound_layers();
  if (std::count_if(consumers.begin(), consumers.end(), is_conv_type) == 1) {
    return true;
  }
  return on_main_branch(inbounds[0], layer, graph);
}

bool is_dual_output_layer(const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  return is_merge(layer, graph) && is_split_layer(layer->inbound_layers()[0]);
}

bool is_dual_output_to_store_dma(const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  if (!is_dual_output_layer(layer, graph)) {
    return false;
  }
  const LayerList consumers = layer->inbound_layers()[0]->outbound_layers();
  unsigned int depth0 = 0;
  unsigned int depth1 = 0;
  return consumer_depths(consumers[0], consumers[1], graph.depths(), graph, &depth0, &depth1) && depth0 != depth1;
}

std::shared_ptr<Layer> get_mappable_layer(const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  if (!is_merge_type(layer)) {
    return layer;
  }
  LayerList consumers;
  for (const auto& out : layer->outbound_layers()) {
    if (!is_merge_type(out)) {
      consumers.push_back(out);
    }
  }
  if (consumers.empty()) {
    return nullptr;
  }
  return consumers.size() == 1 ? consumers[0] : longer_of(consumers[0], consumers[1], graph);
}

bool is_alt_layer(const std::shared_ptr<Layer>& layer, DepthMemo* depths) {
  GraphFacts fresh;
  return alt_layer(layer, depths, fresh);
}

bool is_alt_layer(const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  return alt_layer(layer, graph.depths(), graph);
}

bool is_skip_layer(const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  if (!layer) {
    return false;
  }
  for (const auto& out : layer->outbound_layers()) {
    if (!is_merge_type(out)) {
      continue;
    }
    LayerList producers = mappable_layers_of(out->inbound_layers(), graph);
    sort_by_depth(&producers, graph);
    if (!producers.empty() && producers.front() == layer) {
      return true;
    }
  }
  return false;
}

bool layer_need_load_dma(const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  return is_temporal_buffer(layer) || is_merge(layer, graph);
}

bool layer_need_store_dma(const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  return is_temporal_buffer(layer) || is_skip_layer(layer, graph) || is_dual_output_to_store_dma(layer, graph);
}

std::size_t get_out_branches_count(const LayerList& layers) {
  if (layers.empty()) {
    return 0;
  }
  uint64_t open = 1;
  for (size_t i = 0; i < layers.size(); ++i) {
    open = open_after(open, layers[i], i == 0);
  }
  return static_cast<std::size_t>(open);
}

LayerList get_layers_to_map_together(const LayerList& layers) {
  LayerList group;
  uint64_t open = 1;
  for (size_t i = 0; i < layers.size(); ++i) {
    open = open_after(open, layers[i], i == 0);
    group.push_back(layers[i]);
    if (open == 1 && !is_merge_type(layers[i])) {
      break;
    }
  }
  return group;
}

std::shared_ptr<Layer> first_mappable_layer(const LayerList& layers, GraphFacts& graph) {
  const LayerList candidates = np_candidates(layers, graph);
  if (candidates.size() < 2) {
    return candidates.empty() ? nullptr : candidates[0];
  }
  if (depth_of(candidates[0], graph) < depth_of(candidates[1], graph)) {
    return candidates[0];
  }
  return longer_of(candidates[0], candidates[1], graph);
}

std::shared_ptr<Layer> last_mappable_layer(const LayerList& layers, GraphFacts& graph) {
  const LayerList candidates = np_candidates(layers, graph);
  if (candidates.size() < 2) {
    return candidates.empty() ? nullptr : candidates[0];
  }
  const auto& last = candidates[candidates.size() - 1];
  const auto& before = candidates[candidates.size() - 2];
  if (depth_of(before, graph) < depth_of(last, graph)) {
    return last;
  }
  return longer_of(last, before, graph);
}

std::shared_ptr<Layer> next_mappable_layer(const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  if (!layer) {
    return nullptr;
  }
  return first_mappable_layer(mappable_layers_of(layer->outbound_layers(), graph), graph);
}

std::shared_ptr<Layer> previous_mappable_layer(const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  if (!layer) {
    return nullptr;
  }
  const LayerList inbounds = layer->inbound_layers();
  if (inbounds.empty()) {
    return nullptr;
  }
  const std::shared_ptr<Layer>& in0 = inbounds[0];
  if (!is_merge_type(in0)) {
    return in0;
  }
  if (!is_merge(layer, graph)) {
    const std::shared_ptr<Layer> branch = next_of(in0, graph);
    return branch ? get_mappable_layer(branch, graph) : nullptr;
  }
  LayerList producers = mappable_layers_of(in0->inbound_layers(), graph);
  sort_by_depth(&producers, graph);
  return producers.empty() ? nullptr : producers.back();
}

// The stateless forms.
std::pair<LayerList, LayerList> get_skipconnect_branch(const std::shared_ptr<Layer>& layer) {
  return afresh(get_skipconnect_branch, layer);
}

bool is_merge(const std::shared_ptr<Layer>& layer) { return afresh(is_merge, layer); }

bool is_dual_output_layer(const std::shared_ptr<Layer>& layer) { return afresh(is_dual_output_layer, layer); }

bool is_dual_output_to_store_dma(const std::shared_ptr<Layer>& layer) {
  return afresh(is_dual_output_to_store_dma, layer);
}

std::shared_ptr<Layer> get_mappable_layer(const std::shared_ptr<Layer>& layer) {
  return afresh(get_mappable_layer, layer);
}

bool is_skip_layer(const std::shared_ptr<Layer>& layer) { return afresh(is_skip_layer, layer); }

bool layer_need_load_dma(const std::shared_ptr<Layer>& layer) { return afresh(layer_need_load_dma, layer); }

bool layer_need_store_dma(const std::shared_ptr<Layer>& layer) { return afresh(layer_need_store_dma, layer); }

std::shared_ptr<Layer> first_mappable_layer(const LayerList& layers) { return afresh(first_mappable_layer, layers); }

std::shared_ptr<Layer> last_mappable_layer(const LayerList& layers) { return afresh(last_mappable_layer, layers); }

std::shared_ptr<Layer> next_mappable_layer(const std::shared_ptr<Layer>& layer) {
  return afresh(next_mappable_layer, layer);
}

std::shared_ptr<Layer> previous_mappable_layer(const std::shared_ptr<Layer>& layer) {
  return afresh(previous_mappable_layer, layer);
}

}  // namespace lumeq
