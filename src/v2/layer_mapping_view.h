// What the v2 register, routing and skip-DMA writers read of a mapped
// layer's LayerMapping, as plain values. The recorders fill one view from
// the layer's mapping and hand it to the writers, which never reach into the
// hardware mapping's own classes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mapping/hw_component.h"
#include "model/dense.h"

namespace lumeq {
namespace v2 {

// The merge record of a layer fed by an Add or a Concatenate, or of a
// dual-output layer.
struct MergeView {
  bool is_add = false;             // the merge layer is an Add
  uint32_t merge_index = 0;        // virtual layer index given to the merge
  bool dual_output = false;        // the layer also writes a second output
  uint8_t dual_output_index = 0;   // virtual layer index of that output's destination
  bool not_first = false;          // not the first mappable layer of its pass
  // The Add layer's shifts: a of the deeper input, b of the shallower one,
  // and the output shift; null for a Concatenate.
  std::shared_ptr<const Dense> a_shift;
  std::shared_ptr<const Dense> b_shift;
  std::shared_ptr<const Dense> output_shift;
  // The second output goes straight to its consumers; a store channel of
  // the layer then keeps its own output.
  bool dual_output_direct = false;
};

// One of two alternate layers paired by the mapping.
struct AltLayerView {
  uint8_t second_of_pair = 0;    // 1 for the second layer of the pair
  uint32_t component_count = 0;  // components of both layers together
  uint8_t partner_index = 0;     // second layer: the first's virtual layer index; else 0
};

// The three bytes the mapping keeps for a skip-DMA store channel.
struct StoreChannelView {
  uint8_t frame_delay = 0;
  uint8_t source_flag = 0;  // 1: the channel's source NPs are programmed
  uint8_t channel_key = 0;
};

// What the mapping keeps for a skip-DMA load channel.
struct LoadChannelView {
  uint8_t source_index = 0;
  uint8_t frame_delay = 0;
  uint8_t channel_key = 0;
  uint32_t channel_offset = 0;  // first channel of the loaded data in a Concatenate
};

struct LayerMappingView {
  std::vector<hw::Component> components;  // the layer's own, skip DMAs excluded
  uint8_t layer_index = 0;                // virtual layer index
  uint8_t destination_index = 0xFF;       // virtual layer index of the receiving layer
  uint8_t pass_link_index = 0;            // index carried from the previous pass
  bool p2p_in = false;
  bool p2p_out = false;
  std::optional<MergeView> merge;
  std::optional<AltLayerView> alt;
  std::optional<int32_t> start_neuron_offset;  // added to each component's start neuron
  bool store_as_source = false;  // skip-DMA stores count among the sources, not the destinations
  std::vector<std::vector<hw::Component>> inbound_components;   // one list per inbound layer
  std::vector<std::vector<hw::Component>> outbound_components;  // one list per outbound layer
  std::vector<hw::Component> skipdma_stores;  // the store, then the dual-output store
  std::vector<hw::Component> skipdma_loads;
  std::optional<StoreChannelView> store_info;
  std::optional<StoreChannelView> dual_output_store_info;
  std::optional<LoadChannelView> load_info;

  // The main store: the first store when there are two, or the only one
  // unless the layer is a dual-output layer; else null.
  const hw::Component* skipdma_store() const;
  // The last store of a dual-output layer; else null.
  const hw::Component* skipdma_store_dual_output() const;
  // The first load; null without one.
  const hw::Component* skipdma_load() const;

  // Where the layer's input comes from: the inbound layers' components, the
  // skip-DMA loads, then the stores when they count as sources.
  std::vector<hw::Component> sources() const;
  // Where its output goes: the outbound layers' components, then the stores
  // unless they count as sources.
  std::vector<hw::Component> destinations() const;
};

namespace detail {

template <class Lists>
std::vector<std::vector<hw::Component>> copy_lists(const Lists& lists) {
  std::vector<std::vector<hw::Component>> out;
  out.reserve(lists.size());
  for (const auto& list : lists) {
    out.push_back(list ? *list : std::vector<hw::Component>{});
  }
  return out;
}

template <class StoreInfo>
std::optional<StoreChannelView> store_view(const StoreInfo& info) {
  if (!info) return std::nullopt;
  return StoreChannelView{info->depth, info->output_redirected, info->channel};
}

}  // namespace detail

// The view of a hardware-mapping LayerMapping, read through the member
// names the hardware mapping gives it. A template so that this header does
// not depend on the mapping's class.
template <class Mapping>
LayerMappingView view_of(const Mapping& m) {
  LayerMappingView v;
  if (m.components) v.components = *m.components;
  v.layer_index = m.layer_index;
  v.destination_index = m.output_layer_index;
  v.pass_link_index = m.input_layer_index;
  v.p2p_in = m.sources_p2p;
  v.p2p_out = m.destinations_p2p;
  if (m.merge_info) {
    const auto& merge = *m.merge_info;
    v.merge = MergeView{merge.is_add,    merge.layer_index, merge.dual_output,  merge.dual_output_index,
                        merge.not_first, merge.a_shift,     merge.b_shift,      merge.output_shift,
                        merge.dual_output_direct};
  }
  if (m.alt_info) {
    const auto& alt = *m.alt_info;
    v.alt = AltLayerView{static_cast<uint8_t>(alt.alt ? 1 : 0), alt.component_count, alt.main_layer_index};
  }
  if (m.sram_output_offset) v.start_neuron_offset = static_cast<int32_t>(*m.sram_output_offset);
  v.store_as_source = m.tnp_b_skipdma;
  v.inbound_components = detail::copy_lists(m.input_components);
  v.outbound_components = detail::copy_lists(m.output_components);
  v.skipdma_stores = m.skipdma_stores;
  v.skipdma_loads = m.skipdma_loads;
  v.store_info = detail::store_view(m.skipdma_store_info);
  v.dual_output_store_info = detail::store_view(m.skipdma_store_dual_output_info);
  if (m.skipdma_load_info) {
    const auto& load = *m.skipdma_load_info;
    v.load_info = LoadChannelView{load.layer_index, load.depth, load.channel, load.channel_offset};
  }
  return v;
}

}  // namespace v2
}  // namespace lumeq
