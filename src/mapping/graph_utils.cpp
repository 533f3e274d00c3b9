#include "mapping/graph_utils.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "mapping/hw_basic_type.h"

namespace lumeq {
namespace {

bool accepts(const std::shared_ptr<Layer>& layer, hw::BasicType type) { return layer && layer->is_mappable_on(type); }

bool is_merge_type(const std::shared_ptr<Layer>& layer) { return accepts(layer, hw::BasicType::Merge); }

bool is_conv_type(const std::shared_ptr<Layer>& layer) { return accepts(layer, hw::BasicType::CNP); }

bool is_temporal_buffer(const std::shared_ptr<Layer>& layer) { return accepts(layer, hw::BasicType::TNP_B); }

bool contains(const LayerList& layers, const std::shared_ptr<Layer>& layer) {
  return std::find(layers.begin(), layers.end(), layer) != layers.end();
}

unsigned int fresh_depth(const std::shared_ptr<Layer>& layer) {
  DepthMemo memo;
  return get_layer_depth(layer, &memo);
}

LayerList main_branch(const std::shared_ptr<Layer>& layer) { return get_skipconnect_branch(layer).first; }

LayerList mappable_layers_of(const LayerList& layers) {
  LayerList result;
  result.reserve(layers.size());
  for (const auto& layer : layers) {
    result.push_back(get_mappable_layer(layer));
  }
  return result;
}

// The depth of the layer a branch passes last before reaching the common
// layer (its last layer when there is none); 0 when the branch is empty or
// starts at the common layer.
unsigned int depth_before_common(const LayerList& branch, const std::shared_ptr<Layer>& common) {
  if (branch.empty() || branch.front() == common) {
    return 0;
  }
  const auto found = common ? std::find(branch.begin(), branch.end(), common) : branch.end();
  return fresh_depth(found == branch.end() ? branch.back() : *(found - 1));
}

// Of two candidates with branches `a` (the default's) and `b`, true when the
// second wins: its branch reaches the layer both branches share through a
// deeper layer. Equal depths keep the default.
bool second_branch_is_longer(const LayerList& a, const LayerList& b) {
  const std::shared_ptr<Layer> common = lowest_common_layer(a, b);
  const unsigned int before_a = depth_before_common(a, common);
  if (b.empty() || b.front() == common) {
    return false;
  }
  return before_a < depth_before_common(b, common);
}

// Of two candidates, the one whose main branch is the longer.
const std::shared_ptr<Layer>& longer_of(const std::shared_ptr<Layer>& x, const std::shared_ptr<Layer>& y) {
  return second_branch_is_longer(main_branch(x), main_branch(y)) ? y : x;
}

// The layers that occupy neural processors, sorted by depth.
LayerList np_candidates(const LayerList& layers) {
  LayerList candidates;
  for (const auto& layer : layers) {
    if (layer && !is_merge_type(layer) && !accepts(layer, hw::BasicType::None)) {
      candidates.push_back(layer);
    }
  }
  sort_by_depth(&candidates);
  return candidates;
}

// Depths of the mappable layers of two consumers, in one memo; false when
// either has no mappable layer.
bool consumer_depths(const std::shared_ptr<Layer>& a, const std::shared_ptr<Layer>& b, DepthMemo* depths,
                     unsigned int* depth_a, unsigned int* depth_b) {
  const std::shared_ptr<Layer> mappable_a = get_mappable_layer(a);
  const std::shared_ptr<Layer> mappable_b = get_mappable_layer(b);
  if (!mappable_a || !mappable_b) {
    return false;
  }
  *depth_a = get_layer_depth(mappable_a, depths);
  *depth_b = get_layer_depth(mappable_b, depths);
  return true;
}

// Open branches after one more layer of a run: what it sends out, minus
// what it takes in (the run's first layer counts one input).
uint64_t open_after(uint64_t open, const std::shared_ptr<Layer>& layer, bool first) {
  open += layer->outbound_layers().size();
  return open - (first ? 1u : layer->inbound_layers().size());
}

thread_local DepthMemo* scoped_depths = nullptr;

}  // namespace

DepthCacheScope::DepthCacheScope() {
  if (!scoped_depths) {
    memo_ = std::make_unique<DepthMemo>();
    scoped_depths = memo_.get();
  }
}

DepthCacheScope::~DepthCacheScope() {
  if (memo_) {
    scoped_depths = nullptr;
  }
}

unsigned int get_layer_depth(const std::shared_ptr<Layer>& layer, DepthMemo* depths) {
  if (!layer) {
    return 0;
  }
  if (scoped_depths) {
    depths = scoped_depths;
  }
  const auto known = depths->find(layer);
  if (known != depths->end()) {
    return known->second;
  }
  const LayerList inbounds = layer->inbound_layers();
  if (inbounds.empty()) {
    return 1;
  }
  unsigned int depth = 0;
  for (const auto& inbound : inbounds) {
    depth = std::max(depth, get_layer_depth(inbound, depths));
  }
  if (!is_merge_type(layer)) {
    ++depth;
  }
  depths->emplace(layer, depth);
  return depth;
}

void sort_by_depth(LayerList* layers) {
  // Layers without inbound layers sort before everything, merge-type layers
  // of depth 1 included.
  DepthMemo memo;
  std::vector<std::pair<unsigned int, std::shared_ptr<Layer>>> keyed;
  keyed.reserve(layers->size());
  for (const auto& layer : *layers) {
    const bool source = !layer || layer->inbound_layers().empty();
    keyed.emplace_back(source ? 0u : get_layer_depth(layer, &memo), layer);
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

namespace {

// Main branches already followed during one query, keyed by layer identity:
// the branches below a residual block are met once per path into it.
using BranchCache = std::unordered_map<const Layer*, LayerList>;

std::pair<LayerList, LayerList> skipconnect_branch(const std::shared_ptr<Layer>& layer, BranchCache* cache);

LayerList chain_from(const std::shared_ptr<Layer>& start, BranchCache* cache) {
  auto found = cache->find(start.get());
  if (found == cache->end()) {
    found = cache->emplace(start.get(), skipconnect_branch(start, cache).first).first;
  }
  LayerList chain{start};
  chain.insert(chain.end(), found->second.begin(), found->second.end());
  return chain;
}

std::pair<LayerList, LayerList> skipconnect_branch(const std::shared_ptr<Layer>& layer, BranchCache* cache) {
  std::pair<LayerList, LayerList> branches;
  if (!layer) {
    return branches;
  }
  const LayerList outs = layer->outbound_layers();
  if (outs.empty()) {
    return branches;
  }
  branches.first = chain_from(outs[0], cache);
  if (outs.size() == 2) {
    branches.second = chain_from(outs[1], cache);
  }
  sort_by_depth(&branches.first);
  sort_by_depth(&branches.second);
  if (lowest_common_layer(branches.first, branches.second) &&
      second_branch_is_longer(branches.first, branches.second)) {
    std::swap(branches.first, branches.second);
  }
  return branches;
}

}  // namespace

std::pair<LayerList, LayerList> get_skipconnect_branch(const std::shared_ptr<Layer>& layer) {
  BranchCache cache;
  return skipconnect_branch(layer, &cache);
}

bool is_split_layer(const std::shared_ptr<Layer>& layer) { return layer && layer->outbound_layers().size() > 1; }

bool is_merge(const std::shared_ptr<Layer>& layer) {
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
  return contains(main_branch(inbounds[0]), layer);
}

bool is_dual_output_layer(const std::shared_ptr<Layer>& layer) {
  return is_merge(layer) && is_split_layer(layer->inbound_layers()[0]);
}

bool is_dual_output_to_store_dma(const std::shared_ptr<Layer>& layer) {
  if (!is_dual_output_layer(layer)) {
    return false;
  }
  const LayerList consumers = layer->inbound_layers()[0]->outbound_layers();
  DepthMemo memo;
  unsigned int depth0 = 0;
  unsigned int depth1 = 0;
  return consumer_depths(consumers[0], consumers[1], &memo, &depth0, &depth1) && depth0 != depth1;
}

std::shared_ptr<Layer> get_mappable_layer(const std::shared_ptr<Layer>& layer) {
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
  return consumers.size() == 1 ? consumers[0] : longer_of(consumers[0], consumers[1]);
}

bool is_alt_layer(const std::shared_ptr<Layer>& layer, DepthMemo* depths) {
  if (!layer) {
    return false;
  }
  const LayerList outs = layer->outbound_layers();
  unsigned int depth0 = 0;
  unsigned int depth1 = 0;
  return outs.size() == 2 && consumer_depths(outs[0], outs[1], depths, &depth0, &depth1) && depth0 == depth1;
}

bool is_skip_layer(const std::shared_ptr<Layer>& layer) {
  if (!layer) {
    return false;
  }
  for (const auto& out : layer->outbound_layers()) {
    if (!is_merge_type(out)) {
      continue;
    }
    LayerList producers = mappable_layers_of(out->inbound_layers());
    sort_by_depth(&producers);
    if (!producers.empty() && producers.front() == layer) {
      return true;
    }
  }
  return false;
}

bool layer_need_load_dma(const std::shared_ptr<Layer>& layer) { return is_temporal_buffer(layer) || is_merge(layer); }

bool layer_need_store_dma(const std::shared_ptr<Layer>& layer) {
  return is_temporal_buffer(layer) || is_skip_layer(layer) || is_dual_output_to_store_dma(layer);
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

std::shared_ptr<Layer> first_mappable_layer(const LayerList& layers) {
  const LayerList candidates = np_candidates(layers);
  if (candidates.size() < 2) {
    return candidates.empty() ? nullptr : candidates[0];
  }
  DepthMemo memo;
  if (get_layer_depth(candidates[0], &memo) < get_layer_depth(candidates[1], &memo)) {
    return candidates[0];
  }
  return longer_of(candidates[0], candidates[1]);
}

std::shared_ptr<Layer> last_mappable_layer(const LayerList& layers) {
  const LayerList candidates = np_candidates(layers);
  if (candidates.size() < 2) {
    return candidates.empty() ? nullptr : candidates[0];
  }
  const auto& last = candidates[candidates.size() - 1];
  const auto& before = candidates[candidates.size() - 2];
  DepthMemo memo;
  if (get_layer_depth(before, &memo) < get_layer_depth(last, &memo)) {
    return last;
  }
  return longer_of(last, before);
}

std::shared_ptr<Layer> next_mappable_layer(const std::shared_ptr<Layer>& layer) {
  if (!layer) {
    return nullptr;
  }
  return first_mappable_layer(mappable_layers_of(layer->outbound_layers()));
}

std::shared_ptr<Layer> previous_mappable_layer(const std::shared_ptr<Layer>& layer) {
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
  if (!is_merge(layer)) {
    const LayerList branch = main_branch(in0);
    return branch.empty() ? nullptr : get_mappable_layer(branch.front());
  }
  LayerList producers = mappable_layers_of(in0->inbound_layers());
  sort_by_depth(&producers);
  return producers.empty() ? nullptr : producers.back();
}

}  // namespace lumeq
