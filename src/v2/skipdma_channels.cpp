/*
 * Builds the skip-DMA register blocks of one layer and appends them to a program record.
 * record_skipdma drives the sequence: for a TNP-B layer it first writes the load channel's enable
 * word twice; then it calls record_skipdma_store_channel for the main store and the dual-output
 * store when the mapping has them; last it fills the load channel through
 * load_channel_mmif_registers plus a FIFO or mode word. Each block set is gathered in a
 * SkipDmaRegisterMap keyed by the 16-bit address from channel_address, and add_blocks turns every
 * entry into one track. skipdma_np_set_word encodes the NP sets that a load targets and a store
 * names as its sources.
 */
#include "v2/skipdma_channels.h"

#include <stdexcept>

#include "program/register_field.h"
#include "v2/mesh_columns.h"
#include "v2/np_register_fields.h"

namespace lumeq {
namespace v2 {

namespace {

// Register offsets inside a channel's block of 256 addresses, and the
// engine-wide word written with every channel.
constexpr uint32_t kLoadEnable = 0x00;
constexpr uint32_t kLoadFifo = 0x03;
constexpr uint32_t kStoreFormat = 0x1C;
constexpr uint32_t kStoreBuffers = 0x22;
constexpr uint32_t kLoadMode = 0x28;
constexpr uint32_t kStoreFrame = 0x3C;
// The MMIF registers sit 0x1000 above a channel's plain registers, so only they can push an
// address past 0xFFFF. For example, channel 240 with kLoadChannelOffset gives 0xF000 + 0x102B =
// 0x1002B, which panics, while channel 255 with kStoreFrame gives 0xFF3C, which fits.
constexpr uint32_t kMmifBase = 0x1000;
constexpr uint32_t kLoadDestinations = kMmifBase + 0x04;
constexpr uint32_t kStoreSources = kMmifBase + 0x24;
constexpr uint32_t kStoreIndex = kMmifBase + 0x26;
constexpr uint32_t kLoadChannelOffset = kMmifBase + 0x2B;
// A fixed address, not relative to a channel, written as 0 once in every store map and every load
// map.
constexpr uint16_t kMmifCommon = 0x1001;

constexpr uint32_t kTnpBLoadEnable = 0x83000601;
constexpr uint32_t kStoreFormatValue = 0x20;
constexpr uint32_t kBufferMode = 2;
constexpr uint32_t kLoadModeValue = 0x00020002;

constexpr RegDetail NP_SET_MODE{0, 4};  // 2: one NP, 1: a column range
constexpr RegDetail NP_SET_ID{4, 4};
constexpr RegDetail NP_SET_FIRST{16, 8};  // row of one NP, else the first column
constexpr RegDetail NP_SET_LAST{24, 8};   // column of one NP, else the last column
constexpr RegDetail STORE_FLAGS{0, 8};
constexpr RegDetail STORE_LAYER_INDEX{8, 8};
constexpr RegDetail STORE_BUFFER_COUNT{0, 12};
constexpr RegDetail STORE_FIFO_SIZE{0, 4};
constexpr RegDetail STORE_BIT28{28, 1};
constexpr RegDetail STORE_ROW_WORDS{0, 10};
constexpr RegDetail STORE_FRAME_WORDS{0, 21};
constexpr RegDetail LOAD_INDEX{8, 8};
constexpr RegDetail LOAD_PAIR_ENABLE{0, 1};
constexpr RegDetail LOAD_SOURCE_INDEX{8, 8};
constexpr RegDetail LOAD_INDEX_LOW{16, 8};
constexpr RegDetail LOAD_INDEX_HIGH{24, 8};
// The FIFO size goes in bits 16..23 and the mode in bits 0..15 of the same word, so the two fields
// do not overlap.
constexpr RegDetail LOAD_FIFO_SIZE{16, 8};
constexpr RegDetail LOAD_FIFO_MODE{0, 16};
constexpr RegDetail LOAD_CHANNEL_OFFSET{0, 12};

// The address of register `offset` of channel `channel`.
uint16_t channel_address(uint8_t channel, uint32_t offset) {
  // Example: channel 3, kStoreFrame gives 3 * 256 + 0x3C = 0x33C.
  const uint32_t address = uint32_t{channel} * 256 + offset;
  if (address > 0xFFFF) {
    panic_field_overflow(address, 16);
  }
  return static_cast<uint16_t>(address);
}

void add_blocks(program::Record* record, const hw::Ident& channel, const SkipDmaRegisterMap& regs) {
  // The map is ordered, so the tracks go out in ascending address order. Each register gets its
  // own track on the channel's ident.
  for (const auto& [address, words] : regs) {
    record->add_np_track(channel, dma::Target::SkipDmaRegisters, address, words, true, true);
  }
}

// Rounds up; b must be nonzero. Example: 8 bits times 13 channels is 104 bits, and (104 + 31) / 32
// = 4 words.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

struct FrameGeometry {
  uint64_t words_per_row;
  uint64_t words_per_frame;
};

// A TNP-B layer stores its input frames; a dual-output store the layer's
// input; a main store the layer's output.
FrameGeometry store_frame(const Layer& layer, bool dual_output, bool tnp_b) {
  const bool input = tnp_b || dual_output;
  const uint64_t bits = input ? layer.input_bits() : layer.output_bits();
  const Shape shape = input ? layer.input_dimensions().at(0) : layer.output_dimensions();
  if (tnp_b) {
    // TNP-B sizes a row by the channels (shape[2]) and a frame by shape[0] rows. Example: 8-bit
    // input of shape {10, _, 13} gives a row of ceil(104 / 32) = 4 words and a frame of 10 * 4 =
    // 40 words.
    const uint64_t row = ceil_div(bits * shape[2], 32);
    return {row, shape[0] * row};
  }
  // Otherwise a row spans shape[0] and a frame spans shape[1] rows. Example: 4-bit output of shape
  // {20, 5, _} gives a row of ceil(80 / 32) = 3 words and a frame of 15 words.
  const uint64_t row = ceil_div(bits * shape[0], 32);
  return {row, shape[1] * row};
}

}  // namespace

uint32_t skipdma_np_set_word(const std::vector<hw::Component>& nps) {
  // A single NP is named exactly by its one-hot id, row and column. Any other count falls back to
  // the column range that column_range computes.
  if (nps.size() == 1) {
    const hw::Ident& np = nps.front().ident;
    return compose_word(
        {{NP_SET_MODE, 2}, {NP_SET_ID, one_hot_id(np.id)}, {NP_SET_FIRST, np.row}, {NP_SET_LAST, np.col}});
  }
  const ColumnRange columns = column_range(nps);
  return compose_word({{NP_SET_MODE, 1}, {NP_SET_FIRST, columns.first}, {NP_SET_LAST, columns.last}});
}

void load_channel_mmif_registers(SkipDmaRegisterMap* regs, uint8_t channel, uint32_t source_index,
                                 uint32_t load_index, const std::vector<hw::Component>& components,
                                 uint32_t channel_offset) {
  // Both an empty list and a component without its split part throw the same message.
  if (components.empty()) {
    throw std::invalid_argument("Merging layer has no CNPs.");
  }
  for (const auto& component : components) {
    if (!component.np_part) {
      throw std::invalid_argument("Merging layer has no CNPs.");
    }
  }
  // emplace leaves any entry already at an address untouched, so a map that already holds these
  // addresses keeps its earlier words.
  regs->emplace(kMmifCommon, std::vector<uint32_t>{0});
  // Three words from the destinations register on. First the NP set, then the load index in bits
  // 8..15, then a word that sets the pair-enable bit and carries the source index and the load
  // index in both its low and high byte.
  regs->emplace(channel_address(channel, kLoadDestinations),
                std::vector<uint32_t>{skipdma_np_set_word(components), compose_word({{LOAD_INDEX, load_index}}),
                                      compose_word({{LOAD_PAIR_ENABLE, 1},
                                                    {LOAD_SOURCE_INDEX, source_index},
                                                    {LOAD_INDEX_LOW, load_index},
                                                    {LOAD_INDEX_HIGH, load_index}})});
  regs->emplace(channel_address(channel, kLoadChannelOffset),
                std::vector<uint32_t>{compose_word({{LOAD_CHANNEL_OFFSET, channel_offset}})});
}

void record_skipdma_store_channel(program::Record* record, const Layer& layer, const LayerMappingView& mapping,
                                  bool dual_output, bool tnp_b, uint32_t fifo_size) {
  const hw::Component* store = dual_output ? mapping.skipdma_store_dual_output() : mapping.skipdma_store();
  if (!store) {
    throw std::invalid_argument("The layer has no skip-DMA store of that kind.");
  }
  const uint8_t channel = store->ident.channel;
  uint32_t index;
  // The index depends on the kind of store: TNP-B uses the layer index minus one, a dual-output
  // store uses the merge's dual_output_index (0 without a merge), and the main store uses the
  // mapping's destination_index.
  if (tnp_b) {
    index = uint32_t{mapping.layer_index} - 1u;  // 0 wraps and overflows its field
  } else if (dual_output) {
    index = mapping.merge ? mapping.merge->dual_output_index : 0;
  } else {
    index = mapping.destination_index;
  }
  // Only the main store can name source NPs, and only when its store_info has a nonzero
  // source_flag.
  const bool source_flag = !dual_output && mapping.store_info && mapping.store_info->source_flag != 0;
  const FrameGeometry frame = store_frame(layer, dual_output, tnp_b);

  SkipDmaRegisterMap regs;
  regs.emplace(kMmifCommon, std::vector<uint32_t>{0});
  regs.emplace(channel_address(channel, kStoreIndex),
               std::vector<uint32_t>{compose_word(
                   {{STORE_FLAGS, uint32_t{source_flag} | uint32_t{tnp_b}}, {STORE_LAYER_INDEX, index}})});
  if (source_flag) {
    // TNP-B names the layer's source NPs, while other layers name the layer's own components.
    const std::vector<hw::Component> sources = tnp_b ? mapping.sources() : mapping.components;
    regs.emplace(channel_address(channel, kStoreSources), std::vector<uint32_t>{skipdma_np_set_word(sources)});
  }
  regs.emplace(channel_address(channel, kStoreBuffers),
               std::vector<uint32_t>{kBufferMode,
                                     compose_word({{STORE_BUFFER_COUNT, tnp_b ? uint64_t{fifo_size} + 1 : 2}})});
  regs.emplace(channel_address(channel, kStoreFormat), std::vector<uint32_t>{kStoreFormatValue});
  regs.emplace(channel_address(channel, kStoreFrame),
               std::vector<uint32_t>{compose_word({{STORE_FIFO_SIZE, tnp_b ? fifo_size : 0}, {STORE_BIT28, 0}}),
                                     compose_word({{STORE_ROW_WORDS, frame.words_per_row}}),
                                     compose_word({{STORE_FRAME_WORDS, frame.words_per_frame}})});
  add_blocks(record, store->ident, regs);
}

void record_skipdma(program::Record* record, const Layer& layer, const LayerMappingView& mapping) {
  const bool tnp_b = layer.is_mappable_on(hw::BasicType::TNP_B);
  // "fifo_size" is read only for TNP-B layers, so other layers need not have it.
  const uint32_t fifo_size = tnp_b ? static_cast<uint32_t>(layer.params()->get("fifo_size")) : 0;
  const hw::Component* load = mapping.skipdma_load();
  if (tnp_b) {
    if (!load) {
      throw std::runtime_error("Skip DMA load should not be null.");
    }
    const uint16_t enable = channel_address(load->ident.channel, kLoadEnable);
    // The enable word is written twice, as two identical tracks, before any store block.
    for (int copy = 0; copy < 2; ++copy) {
      record->add_np_track(load->ident, dma::Target::SkipDmaRegisters, enable, {kTnpBLoadEnable}, true, true);
    }
  }
  if (mapping.skipdma_store()) {
    record_skipdma_store_channel(record, layer, mapping, false, tnp_b, fifo_size);
  }
  if (mapping.skipdma_store_dual_output()) {
    record_skipdma_store_channel(record, layer, mapping, true, tnp_b, fifo_size);
  }
  // A layer without a load channel ends here, after its stores; this can only be a non-TNP-B
  // layer, since a TNP-B layer without a load has already thrown.
  if (!load) {
    return;
  }
  if (!mapping.load_info) {
    throw std::invalid_argument("A skip-DMA load needs its channel information.");
  }
  const uint8_t channel = load->ident.channel;
  // A merging layer loads under its merge index, and any other layer under its own layer index.
  const uint32_t load_index = mapping.merge ? mapping.merge->merge_index : mapping.layer_index;
  SkipDmaRegisterMap regs;
  load_channel_mmif_registers(&regs, channel, mapping.load_info->source_index, load_index, mapping.components,
                              mapping.load_info->channel_offset);
  if (tnp_b) {
    // TNP-B packs the FIFO size and mode into one word at kLoadFifo. Other layers write the mode
    // at kLoadMode and kLoadModeValue at kLoadFifo.
    regs.emplace(channel_address(channel, kLoadFifo),
                 std::vector<uint32_t>{compose_word({{LOAD_FIFO_SIZE, fifo_size}, {LOAD_FIFO_MODE, kBufferMode}})});
  } else {
    regs.emplace(channel_address(channel, kLoadMode), std::vector<uint32_t>{kBufferMode});
    regs.emplace(channel_address(channel, kLoadFifo), std::vector<uint32_t>{kLoadModeValue});
  }
  add_blocks(record, load->ident, regs);
}

}  // namespace v2
}  // namespace lumeq
