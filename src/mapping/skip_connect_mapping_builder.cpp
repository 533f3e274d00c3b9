/*
 * Computes the skip-DMA numbering of a hardware pass and writes it into the layers' LayerMapping
 * records. Virtual layer numbers are counted along the pass, and store channel numbers along the
 * sequence's layer list, over the layers that need a skip DMA. A layer's numbers therefore depend
 * on its position and on the graph facts of the layers before it. Each set_* function replaces one
 * record of a layer's mapping. Some read the layer_index, store record or components of other
 * mappings, so those mappings must be filled first.
 */
#include "mapping/skip_connect_mapping_builder.h"

#include <algorithm>
#include <cstdlib>

#include "mapping/hw_basic_type.h"
#include "mapping/mapping_status.h"
#include "mapping/text_format.h"
#include "model/layer_params.h"

namespace lumeq {
namespace {

constexpr const char* kSecondBranchInOtherPass =
    "Hardware partial reconfiguration with layers on the second branch is not supported.";

bool is_temporal_buffer(const Layer& layer) { return layer.is_mappable_on(hw::BasicType::TNP_B); }
bool is_merge_type(const Layer& layer) { return layer.is_mappable_on(hw::BasicType::Merge); }
bool is_type(const Layer& layer, LayerType type) { return layer.params()->layer_type() == type; }

[[noreturn]] void fail(const Layer& layer, const char* message) {
  MappingStatus::layer_error(layer, message).throw_exception();
}

bool contains(const LayerList& layers, const std::shared_ptr<Layer>& layer) {
  return std::find(layers.begin(), layers.end(), layer) != layers.end();
}

// How many layers of list[1..layer] (to the end when the layer is not in
// the list) satisfy `counts`; 0 when the layer is list[0].
template <typename Pred>
unsigned count_up_to(const LayerList& list, const std::shared_ptr<Layer>& layer, Pred counts) {
  unsigned count = 0;
  // The front check ends the walk at once when the layer is list[0], so the first layer counts
  // nothing. A layer missing from the list is counted over the whole tail.
  for (size_t i = 1; i < list.size() && !(list.front() == layer); ++i) {
    if (counts(list[i])) {
      ++count;
    }
    // The layer itself is tested before the break, so the count includes it.
    if (list[i] == layer) {
      break;
    }
  }
  return count;
}

// Layer and channel numbers are 8-bit in the program: a wrapped number
// would route to another layer's channel, so a sequence needing more is
// refused.
uint8_t checked_number(const Layer& layer, uint64_t number) {
  // 255 is the largest value a byte holds; 256 would wrap to 0.
  if (number > 255) {
    throw SkipNumberOverflow(MappingStatus::layer_error(
        layer, text::format("The hardware sequence needs skip-connection number {}, above 255.", number)));
  }
  return static_cast<uint8_t>(number);
}

// Byte 0 is the lowest: byte_of(0x04030201, 2) is 3.
uint8_t byte_of(uint32_t word, unsigned byte) { return static_cast<uint8_t>(word >> (8 * byte)); }

// A fifo_size of 7 gives a depth of 8.
uint8_t fifo_depth(const Layer& layer) { return static_cast<uint8_t>(layer.params()->get("fifo_size") + 1); }

uint8_t position_in_run(const std::shared_ptr<Layer>& layer, const LayerList& run) {
  const auto found = std::find(run.begin(), run.end(), layer);
  if (found == run.end()) {
    fail(*layer, "Layer not found in the sequence.");
  }
  // The layer's 0-based index in the sequence, refused above 255.
  return checked_number(*layer, static_cast<uint64_t>(found - run.begin()));
}

// The largest (depth(o) - depth(from)) modulo 256 over the outbound layers
// o of `from`.
uint8_t largest_depth_gap(const std::shared_ptr<Layer>& from, GraphFacts& graph) {
  const unsigned int own = get_layer_depth(from, graph.depths());
  uint8_t gap = 0;
  for (const auto& out : from->outbound_layers()) {
    // The gap is taken over every consumer; a layer with no consumers keeps 0.
    gap = std::max(gap, static_cast<uint8_t>(get_layer_depth(out, graph.depths()) - own));
  }
  return gap;
}

uint8_t dual_output_channel_number(const std::shared_ptr<Layer>& layer, const LayerList& run, GraphFacts& graph) {
  // The dual output takes the channel right after the layer's store channel: store channel 3 gives
  // 4. Computed in 64 bits so the check sees 256 rather than 0.
  return checked_number(*layer, uint64_t{store_channel_number(layer, run, graph)} + 1);
}

}  // namespace

uint32_t get_virtual_layer_index(const std::shared_ptr<Layer>& layer, const LayerList& pass, const LayerList& run,
                                 GraphFacts& graph) {
  // k counts the pass layers, up to and including this one, that load or store through a skip DMA.
  const unsigned k = count_up_to(pass, layer, [&](const std::shared_ptr<Layer>& l) {
    return layer_need_load_dma(l, graph) || layer_need_store_dma(l, graph);
  });
  // Example: a sequence of 3 layers and k = 2 give v = 12, so the four packed bytes are 12, 13, 14
  // and 15.
  const uint64_t v = uint64_t{run.size()} + 1 + 4 * uint64_t{k};
  // Only the largest of the four numbers is checked; if v + 3 fits, every smaller one does too.
  checked_number(*layer, v + 3);
  uint32_t packed = 0;
  for (unsigned i = 0; i < 4; ++i) {
    packed |= static_cast<uint32_t>(v + i) << (8 * i);
  }
  return packed;
}

uint8_t store_channel_number(const std::shared_ptr<Layer>& layer, const LayerList& run, GraphFacts& graph) {
  if (!run.empty() && run.front() == layer) {
    return 1;
  }
  const unsigned c = count_up_to(run, layer, [&](const std::shared_ptr<Layer>& l) {
    return layer_need_store_dma(l, graph) || is_dual_output_layer(l, graph);
  });
  // Store channels step by 2, leaving the even number after each for that layer's dual output:
  // with c = 2 the channel is 5 and its dual output uses 6.
  return checked_number(*layer, 1 + 2 * uint64_t{c});
}

void shift_output_into_sram(const std::shared_ptr<Layer>& layer, GraphFacts& graph) {
  // Merge-type layers are left alone; only a layer that is the second input of a Concatenate gets
  // an offset.
  if (is_merge_type(*layer)) {
    return;
  }
  const auto outs = layer->outbound_layers();
  if (outs.empty() || !is_type(*outs.front(), LayerType::Concatenate)) {
    return;
  }
  const auto ins = outs.front()->inbound_layers();
  if (ins.size() < 2 || ins[1] != layer) {
    return;
  }
  // When the first input is shallower than this one, this layer's output is placed in SRAM after
  // the first input's channels, so the offset is that input's channel count (its dimension 2).
  if (get_layer_depth(ins[0], graph.depths()) < get_layer_depth(ins[1], graph.depths())) {
    layer_mapping(*layer).sram_output_offset = std::make_unique<uint32_t>(ins[0]->output_dimensions()[2]);
  }
}

void set_merge_layer_info(const std::shared_ptr<Layer>& layer, const LayerList& pass, const LayerList& run,
                          GraphFacts& graph) {
  LayerMapping& mapping = layer_mapping(*layer);
  // The merge record is recreated on each call, which drops any earlier one.
  mapping.merge_info = std::make_unique<MergeLayerMapInfo>();
  MergeLayerMapInfo& info = *mapping.merge_info;
  const std::shared_ptr<Layer> in0 = layer->inbound_layers().at(0);
  const uint32_t virtual_index = get_virtual_layer_index(layer, pass, run, graph);
  info.is_add = is_type(*in0, LayerType::Add);
  // Byte 1 of the four virtual numbers names the merge. The other bytes go elsewhere: byte 0 to
  // the load, byte 2 to a redirected store, and byte 3 to a dual output store.
  info.layer_index = byte_of(virtual_index, 1);
  // not_first is false only for the pass's first mappable layer.
  info.not_first = first_mappable_layer(pass, graph) != layer;
  if (info.is_add) {
    const Variables& variables = in0->variables();
    info.a_shift = variables.get("a_shift");
    info.b_shift = variables.get("b_shift");
    info.output_shift = variables.get("output_shift");
    const auto ins = in0->inbound_layers();
    // When the Add's first input is shallower than its second, a_shift and b_shift trade places.
    if (ins.size() >= 2 && get_layer_depth(ins[0], graph.depths()) < get_layer_depth(ins[1], graph.depths())) {
      std::swap(info.a_shift, info.b_shift);
    }
  }
  if (!is_dual_output_layer(layer, graph)) {
    return;
  }
  info.dual_output = true;
  // A dual output with its own store DMA takes byte 3 of the virtual numbers; any other dual
  // output is sent straight to a partner layer.
  if (is_dual_output_to_store_dma(layer, graph)) {
    info.dual_output_index = byte_of(virtual_index, 3);
    return;
  }
  info.dual_output_direct = true;
  const auto outs = in0->outbound_layers();
  const std::shared_ptr<Layer> first = get_mappable_layer(outs.at(0), graph);
  // The partner is whichever of the first two consumers of in0 maps to a layer other than this
  // one; in0 needs at least two consumers or at() throws std::out_of_range.
  const std::shared_ptr<Layer> partner = first == layer ? get_mappable_layer(outs.at(1), graph) : first;
  // The partner's layer_index becomes the target, so a partner with no mappable layer, or one in
  // another pass, refuses the layer.
  if (!partner || !contains(pass, partner)) {
    fail(*layer, kSecondBranchInOtherPass);
  }
  info.dual_output_index = layer_mapping(*partner).layer_index;
}

void set_skipdma_store_channel_info(const std::shared_ptr<Layer>& layer, const LayerList& pass, const LayerList& run,
                                    GraphFacts& graph) {
  LayerMapping& mapping = layer_mapping(*layer);
  const uint8_t gap = largest_depth_gap(layer, graph);
  mapping.skipdma_store_info = std::make_unique<SkipDmaStoreChannelInfo>();
  SkipDmaStoreChannelInfo& info = *mapping.skipdma_store_info;
  // A temporal buffer stores into its FIFO. Its depth comes from fifo_size, its channel is its
  // position in the sequence, and its output is always redirected.
  if (is_temporal_buffer(*layer)) {
    info.depth = fifo_depth(*layer);
    info.output_redirected = 1;
    info.channel = position_in_run(layer, run);
    return;
  }
  // Otherwise the depth is the largest depth gap between the layer and its consumers.
  info.depth = gap;
  info.channel = store_channel_number(layer, run, graph);
  const auto outs = layer->outbound_layers();
  // A layer whose single consumer is a merge has its output sent to byte 2 of its virtual numbers.
  if (outs.size() == 1 && is_merge_type(*outs.front())) {
    mapping.output_layer_index = byte_of(get_virtual_layer_index(layer, pass, run, graph), 2);
    info.output_redirected = 1;
  }
}

void set_skipdma_store_channel_dual_output_info(const std::shared_ptr<Layer>& layer, const LayerList& run,
                                                GraphFacts& graph) {
  LayerMapping& mapping = layer_mapping(*layer);
  // The depth is measured over the consumers of the layer's first input, not of the layer itself.
  const uint8_t gap = largest_depth_gap(layer->inbound_layers().at(0), graph);
  mapping.skipdma_store_dual_output_info = std::make_unique<SkipDmaStoreChannelInfo>();
  mapping.skipdma_store_dual_output_info->depth = gap;
  mapping.skipdma_store_dual_output_info->channel = dual_output_channel_number(layer, run, graph);
}

void set_skipdma_load_channel_info(const std::shared_ptr<Layer>& layer, const LayerList& pass, const LayerList& run,
                                   GraphFacts& graph) {
  LayerMapping& mapping = layer_mapping(*layer);
  mapping.skipdma_load_info = std::make_unique<SkipDmaLoadChannelInfo>();
  SkipDmaLoadChannelInfo& info = *mapping.skipdma_load_info;
  if (is_temporal_buffer(*layer)) {
    // The load reads back what the layer's own store wrote.
    info.layer_index = static_cast<uint8_t>(mapping.layer_index - 1);
    info.depth = fifo_depth(*layer);
    // Reuses the store record's channel when set_skipdma_store_channel_info ran first; otherwise
    // it recomputes the same position in the sequence.
    info.channel = mapping.skipdma_store_info ? mapping.skipdma_store_info->channel : position_in_run(layer, run);
    return;
  }
  const std::shared_ptr<Layer> in0 = layer->inbound_layers().at(0);
  const auto ins = in0->inbound_layers();
  const std::shared_ptr<Layer>& a = ins.at(0);
  // The merge in0 needs two inputs; at(1) throws std::out_of_range otherwise.
  const std::shared_ptr<Layer>& b = ins.at(1);
  const unsigned int depth_a = get_layer_depth(a, graph.depths());
  const unsigned int depth_b = get_layer_depth(b, graph.depths());
  info.layer_index = byte_of(get_virtual_layer_index(layer, pass, run, graph), 0);
  // The absolute depth difference of the two inputs: depths 7 and 4 give 3.
  info.depth = static_cast<uint8_t>(depth_a > depth_b ? depth_a - depth_b : depth_b - depth_a);

  // The shallowest input starts the skip branch; a merge-type source is a
  // dual output, read from its owner's second channel.
  LayerList sources = ins;
  sort_by_depth(&sources, graph);
  const std::shared_ptr<Layer>& source = sources.front();
  if (is_merge_type(*source)) {
    LayerList owners = source->outbound_layers();
    sort_by_depth(&owners, graph);
    // The owner is the first of the merge's consumers once sorted by depth.
    info.channel = dual_output_channel_number(owners.at(0), run, graph);
  } else {
    info.channel = store_channel_number(source, run, graph);
  }
  // When the Concatenate's first input is the deeper one, the loaded tensor goes after that
  // input's channels: a first input of 32 channels gives offset 32.
  if (depth_a > depth_b && is_type(*in0, LayerType::Concatenate)) {
    info.channel_offset = a->output_dimensions()[2];
  }
}

void set_alt_layers(const std::shared_ptr<Layer>& layer, const LayerList& pass,
                    std::vector<SharedComponents>* output_components, GraphFacts& graph) {
  // Every consumer must be mapped in this pass; one outside it refuses the layer.
  for (const auto& out : layer->outbound_layers()) {
    if (!contains(pass, out)) {
      fail(*layer, kSecondBranchInOtherPass);
    }
  }
  const auto branches = get_skipconnect_branch(layer, graph);
  const std::shared_ptr<Layer> main = get_mappable_layer(branches.first.at(0), graph);
  const std::shared_ptr<Layer> skip = get_mappable_layer(branches.second.at(0), graph);
  if (!main || !skip) {
    fail(*layer, "An alternative layer needs two consumers on neural processors.");
  }
  LayerMapping& main_mapping = layer_mapping(*main);
  LayerMapping& skip_mapping = layer_mapping(*skip);
  // Both branches get the total NP component count of the two; only the skip branch also records
  // the main branch's layer_index.
  const auto total = static_cast<uint32_t>(main_mapping.components->size() + skip_mapping.components->size());
  main_mapping.alt_info = std::make_unique<AltLayerMapInfo>(AltLayerMapInfo{false, total, 0});
  skip_mapping.alt_info = std::make_unique<AltLayerMapInfo>(AltLayerMapInfo{true, total, main_mapping.layer_index});
  layer_mapping(*layer).output_layer_index = main_mapping.layer_index;
  // Main branch components first, then the skip branch's.
  output_components->push_back(main_mapping.components);
  output_components->push_back(skip_mapping.components);
}

}  // namespace lumeq
