// Where a layer of a hardware pass runs, where its input comes from and its
// output goes, and the skip-DMA channels, merge and alternative-layer data
// the program recorders turn into register values.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mapping/hw_component.h"
#include "model/dense.h"
#include "model/layer.h"
#include "program/skipdma_tracks.h"

namespace lumeq {

using ComponentList = std::vector<hw::Component>;
using SharedComponents = std::shared_ptr<ComponentList>;

// A skip-DMA store channel (a layer's main store or its dual-output store).
struct SkipDmaStoreChannelInfo {
  uint8_t depth = 0;              // FIFO depth of a temporal buffer, else the depth gap to the consumers
  uint8_t output_redirected = 0;  // 1: the layer's output goes through the store channel
  uint8_t channel = 0;            // the store channel (a temporal buffer: its position in the run)
};

// A skip-DMA load channel.
struct SkipDmaLoadChannelInfo {
  uint8_t layer_index = 0;      // the layer number the channel serves
  uint8_t depth = 0;            // FIFO depth, or the depth gap between the merged inputs
  uint8_t channel = 0;          // the store channel read back
  uint32_t channel_offset = 0;  // where the loaded channels land in a concatenation
};

// What a merge layer carries out of the Add or Concatenate that feeds it.
struct MergeLayerMapInfo {
  bool is_add = false;
  uint32_t layer_index = 0;
  std::shared_ptr<const Dense> a_shift;  // shift of the deeper input (Add only)
  std::shared_ptr<const Dense> b_shift;  // shift of the shallower input (Add only)
  std::shared_ptr<const Dense> output_shift;
  bool dual_output = false;
  uint8_t dual_output_index = 0;
  bool not_first = false;  // not the first mappable layer of its pass
  // The second output goes straight to its consumers at the same depth, so
  // any store channel of the layer keeps its own output (a skip input).
  bool dual_output_direct = false;
};

// Put on both consumers of an alternative layer.
struct AltLayerMapInfo {
  bool alt = false;  // true on the skip-branch consumer
  uint32_t component_count = 0;
  uint8_t main_layer_index = 0;  // on the skip-branch consumer: the main consumer's layer_index
};

class LayerMapping : public Layer::Mapping {
 public:
  static constexpr uint8_t kNoIndex = 255;

  explicit LayerMapping(uint8_t layer_index) : layer_index(layer_index) {}

  uint8_t layer_index;
  uint8_t output_layer_index = kNoIndex;
  uint8_t input_layer_index = 0;
  // Point-to-point routing: the input comes from, or the output goes to,
  // exactly one NP addressed by its row, column and id rather than by a
  // column range. No mapping sets them yet; the recorders honour them.
  bool sources_p2p = false;
  bool destinations_p2p = false;
  bool outputs_to_dma = false;
  std::unique_ptr<MergeLayerMapInfo> merge_info;
  std::unique_ptr<SkipDmaStoreChannelInfo> skipdma_store_info;
  std::unique_ptr<SkipDmaStoreChannelInfo> skipdma_store_dual_output_info;
  std::unique_ptr<SkipDmaLoadChannelInfo> skipdma_load_info;
  std::unique_ptr<AltLayerMapInfo> alt_info;
  std::unique_ptr<uint32_t> sram_output_offset;
  bool tnp_b_skipdma = false;
  std::vector<SharedComponents> input_components;
  std::vector<SharedComponents> output_components;
  ComponentList skipdma_stores;
  ComponentList skipdma_loads;

  // The main store among skipdma_stores: 0 with two stores, or with one
  // store unless that one is a dual-output store; -1 otherwise.
  int32_t get_skipdma_store_index() const;
  const hw::Component* skipdma_store() const;
  hw::Component* skipdma_store();
  // The last store of a dual-output merge layer; -1 otherwise.
  int32_t get_skipdma_store_dual_output_index() const;
  const hw::Component* skipdma_store_dual_output() const;
  hw::Component* skipdma_store_dual_output();
  const hw::Component* skipdma_load() const;

 private:
  // The second output of a dual-output layer goes through a store channel.
  bool is_dual_output() const { return merge_info && merge_info->dual_output && !merge_info->dual_output_direct; }
};

// The layer's hardware mapping, null when it has none (or another kind).
LayerMapping* find_layer_mapping(const Layer& layer);
// The same; throws std::runtime_error "Layer '<name>' has no hardware
// mapping." when there is none.
LayerMapping& layer_mapping(const Layer& layer);
// Makes `mapping` the layer's mapping (null clears it).
void set_layer_mapping(Layer& layer, std::shared_ptr<Layer::Mapping> mapping);

// What the program serializer reads of a mapped layer. Each operation
// throws when the layer has no hardware mapping.
struct LayerMappingReads {
  static program::LayerSkipDmaChannels skipdma_channels(const Layer& layer);
  // std::out_of_range when the layer has no component.
  static hw::Ident first_component(const Layer& layer);
  static uint8_t virtual_layer_index(const Layer& layer);
  static void set_virtual_layer_index(Layer& layer, uint8_t index);
  // The number the layer's input carries from the previous pass.
  static uint8_t pass_link_index(const Layer& layer);
};

}  // namespace lumeq
