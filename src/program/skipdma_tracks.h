// The skip-DMA channels of a pass as the program information describes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "mapping/hw_ident.h"
#include "schemas/program_generated.h"

namespace lumeq {

class Layer;

namespace program {

// One skip-DMA component of a layer and the three bytes of channel
// information the mapping keeps for it: for a store channel {frame delay,
// source flag, channel key}, for a load channel {source index, frame delay,
// channel key}.
struct SkipDmaChannel {
  hw::Ident ident;
  std::array<uint8_t, 3> info{};
};

// The skip-DMA channels of one mapped layer.
struct LayerSkipDmaChannels {
  std::optional<SkipDmaChannel> store;
  std::optional<SkipDmaChannel> dual_output_store;
  std::optional<SkipDmaChannel> load;
};

// The store and load channels of one pass, in layer order.
struct PassSkipDmaTracks {
  std::vector<fb::SKipDmaInfoTrack> store_tracks;
  std::vector<fb::SKipDmaInfoTrack> load_tracks;
};

// Appends the layer's store channel, then its dual-output store channel, to
// the pass's store tracks, and its load channel to the load tracks.
void append_skipdma_tracks(const Layer& layer, const LayerSkipDmaChannels& channels, PassSkipDmaTracks* pass);

// 32-bit words of a store channel's buffer: the layer's output for an
// ordinary store channel, its input for a TNP-B layer and for a dual-output
// store channel.
uint32_t skipdma_buffer_words(const Layer& layer, bool dual_output);

}  // namespace program
}  // namespace lumeq
