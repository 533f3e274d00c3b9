// Numbers the skip-DMA channels of a hardware pass and fills the merge,
// store, load and alternative-layer records of its layer mappings.
//
// L is the layer being linked (it has a LayerMapping), P the layers of its
// pass, X the layers mapped into the sequence under construction; the
// graph queries answer from the mapping's GraphFacts. Failures throw std::runtime_error carrying
// "Cannot map layer '<L>'. <message>".
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mapping/graph_utils.h"
#include "mapping/layer_mapping.h"
#include "mapping/mapping_status.h"

namespace lumeq {

// A layer of the sequence needs a skip-connection or virtual layer number
// above 255, which the 8-bit program fields cannot hold. Its own type lets
// the hardware backend keep the leading layers whose numbers fit, as it
// does for any other refusal.
class SkipNumberOverflow : public std::runtime_error {
 public:
  explicit SkipNumberOverflow(MappingStatus status)
      : std::runtime_error(status.to_string()), status_(std::move(status)) {}
  const MappingStatus& status() const { return status_; }

 private:
  MappingStatus status_;
};

// Four consecutive numbers v..v+3 packed little-endian (byte 0 = v):
// v = |X| + 1 + 4k, k counting the layers of P[1..L] that need a skip DMA.
// X is the sequence's own layers, so v starts above the sequence's layer
// numbers. Every number here is refused (SkipNumberOverflow) above 255.
uint32_t get_virtual_layer_index(const std::shared_ptr<Layer>& layer, const LayerList& pass, const LayerList& run,
                                 GraphFacts& graph);
// 1 for X[0]; else 1 + 2c, c counting the layers of X[1..layer] that need a
// store channel or have a dual output.
uint8_t store_channel_number(const std::shared_ptr<Layer>& layer, const LayerList& run, GraphFacts& graph);

// The deeper input of a Concatenate writes its output after the channels of
// the shallower one.
void shift_output_into_sram(const std::shared_ptr<Layer>& layer, GraphFacts& graph);
void set_merge_layer_info(const std::shared_ptr<Layer>& layer, const LayerList& pass, const LayerList& run,
                          GraphFacts& graph);
void set_skipdma_store_channel_info(const std::shared_ptr<Layer>& layer, const LayerList& pass, const LayerList& run,
                                    GraphFacts& graph);
void set_skipdma_store_channel_dual_output_info(const std::shared_ptr<Layer>& layer, const LayerList& run,
                                                GraphFacts& graph);
void set_skipdma_load_channel_info(const std::shared_ptr<Layer>& layer, const LayerList& pass, const LayerList& run,
                                   GraphFacts& graph);
// Gives both consumers of an alternative layer their AltLayerMapInfo and
// appends their component lists to `output_components`.
void set_alt_layers(const std::shared_ptr<Layer>& layer, const LayerList& pass,
                    std::vector<SharedComponents>* output_components, GraphFacts& graph);

}  // namespace lumeq
