// The register blocks that program a layer's skip-DMA channels on the v2
// mesh: the store channel that writes its output (or, for a TNP-B layer,
// its input frames) to a frame buffer, the dual-output store channel, and
// the load channel that reads a buffer back into the layer's NPs.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "mapping/hw_component.h"
#include "model/layer.h"
#include "program/program_record.h"
#include "v2/layer_mapping_view.h"

namespace lumeq {
namespace v2 {

// Skip-DMA registers by address, the words written from each.
using SkipDmaRegisterMap = std::map<uint16_t, std::vector<uint32_t>>;

// Appends the blocks of the layer's store, dual-output store and load
// channels to the record (target SkipDmaRegisters, on each channel's own
// ident). A TNP-B layer must have a load channel ("Skip DMA load should not
// be null."). Panics with the overflow message for a value wider than its
// field and for a channel whose registers lie past address 0xFFFF.
void record_skipdma(program::Record* record, const Layer& layer, const LayerMappingView& mapping);

// The blocks of the main store (or, with `dual_output`, of the dual-output
// store). Throws std::invalid_argument when the mapping has no such store.
void record_skipdma_store_channel(program::Record* record, const Layer& layer, const LayerMappingView& mapping,
                                  bool dual_output, bool tnp_b, uint32_t fifo_size);

// Adds to `regs` the load channel's destination NPs (`components`), its
// load index L, the source index and the channel offset. Throws
// std::invalid_argument "Merging layer has no CNPs." unless every component
// carries its split part.
void load_channel_mmif_registers(SkipDmaRegisterMap* regs, uint8_t channel, uint32_t source_index,
                                 uint32_t load_index, const std::vector<hw::Component>& components,
                                 uint32_t channel_offset);

// A set of NPs as the skip-DMA engine names it: one NP by its one-hot id,
// row and column, or several by their column range.
uint32_t skipdma_np_set_word(const std::vector<hw::Component>& nps);

}  // namespace v2
}  // namespace lumeq
