/*
 * Turns a mapped layer's skip-DMA channels into track records for one pass. Each store channel's
 * buffer is sized in 32-bit words. append_skipdma_tracks chooses each channel's flag and info
 * byte, sizes store buffers through skipdma_buffer_words, and has track build the record.
 */
#include "program/skipdma_tracks.h"

#include <stdexcept>

#include "model/layer.h"

namespace lumeq {
namespace program {

namespace {

// Rows of 32-bit words: d_a × d_b rows of d_c values of `bits` bits each.
uint32_t packed_words(uint64_t rows_a, uint64_t rows_b, uint64_t values, uint64_t bits) {
  // Each row's bits are rounded up to whole words, so 10 values of 4 bits make 40 bits and 2
  // words, and 3 × 3 rows of them give 18 words.
  const uint64_t words = rows_a * rows_b * ((values * bits + 31) / 32);
  if (words > UINT32_MAX) {
    throw std::runtime_error("The skip-DMA buffer does not fit in 32-bit words.");
  }
  return static_cast<uint32_t>(words);
}

fb::SKipDmaInfoTrack track(const SkipDmaChannel& channel, bool tnp_b, uint8_t cont_size, uint32_t buffer_words) {
  const auto& id = channel.ident;
  return fb::SKipDmaInfoTrack(fb::HwIdent(id.col, id.row, id.id, id.channel), tnp_b, cont_size, channel.info[2],
                              buffer_words);
}

}  // namespace

uint32_t skipdma_buffer_words(const Layer& layer, bool dual_output) {
  const bool tnp_b = layer.is_mappable_on(hw::BasicType::TNP_B);
  const bool from_input = tnp_b || dual_output;
  const Shape shape = from_input ? layer.input_dimensions().at(0) : layer.output_dimensions();
  const uint8_t bits = from_input ? layer.input_bits() : layer.output_bits();
  if (tnp_b) {
    // A TNP-B shape is read as rows, rows, then values per row.
    return packed_words(shape[0], shape[1], shape[2], bits);
  }
  // Otherwise dimension 0 is packed within each row, and dimensions 1 and 2 count the rows.
  return packed_words(shape[1], shape[2], shape[0], bits);
}

void append_skipdma_tracks(const Layer& layer, const LayerSkipDmaChannels& channels, PassSkipDmaTracks* pass) {
  const bool tnp_b = layer.is_mappable_on(hw::BasicType::TNP_B);
  if (channels.store) {
    pass->store_tracks.push_back(
        track(*channels.store, tnp_b, channels.store->info[0], skipdma_buffer_words(layer, false)));
  }
  if (channels.dual_output_store) {
    pass->store_tracks.push_back(track(*channels.dual_output_store, false, channels.dual_output_store->info[0],
                                       skipdma_buffer_words(layer, true)));
  }
  if (channels.load) {
    // Load tracks take the second info byte where store tracks take the first, and carry a buffer
    // size of 0.
    pass->load_tracks.push_back(track(*channels.load, tnp_b, channels.load->info[1], 0));
  }
}

}  // namespace program
}  // namespace lumeq
