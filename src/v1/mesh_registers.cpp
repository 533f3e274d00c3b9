/*
 * Writes the mesh routing words 44 to 49 of an NP register image. When the next layer reuses one
 * of this layer's NPs, it also writes the partial reconfiguration words 32 to 35 and the input
 * SRAM size in words 4 and 14. column_range reduces a component list to its column span, which the
 * routing words use unless a side is point to point. reconfigure_for_next acts only when the next
 * layer's routing lists this NP's ident.
 */
#include "v1/mesh_registers.h"

#include <algorithm>
#include <stdexcept>

#include "v1/cnp_memory_fit.h"
#include "v1/np_registers.h"

namespace lumeq {
namespace v1 {
namespace {

constexpr uint32_t kIbSpikesWord = 2;
constexpr uint32_t kInputSizeWord = 4;
constexpr uint32_t kNpKindWord = 1;
constexpr uint32_t kNpKindFnpBit = 4;  // set in the image of an FNP
constexpr uint32_t kInputSizeMirrorWord = 14;
constexpr uint32_t kRoutingModeDefault = 0xFF;  // routing byte of an output with no routing

// 1 << the NP id, checked against the 4-bit mask fields.
uint32_t np_mask(const hw::Ident& ident, const RegDetail& field) {
  // The mask field has one bit per NP id, so an id at or past its width cannot be encoded; ids of
  // 64 or more are reported as all ones to keep the shift in range.
  if (ident.id >= field.width) {
    panic_field_overflow(ident.id < 64 ? uint64_t{1} << ident.id : ~uint64_t{0}, field.width);
  }
  return 1u << ident.id;
}

const hw::Component& single(const std::vector<hw::Component>& components) {
  if (components.size() != 1) {
    throw std::runtime_error("Cannot use P2P mode for multiple NPs.");
  }
  return components.front();
}

// Row, column and NP mask of one component (p2p), else the column range of
// the list, into the low, high and mask fields of `word`.
void write_side(std::vector<uint32_t>* regs, uint32_t word, const std::vector<hw::Component>& side, bool p2p,
                const RegDetail& low, const RegDetail& high, const RegDetail& mask) {
  // Point to point names one NP exactly, by row, column and mask bit; more than one component
  // throws.
  if (p2p) {
    const hw::Ident& ident = single(side).ident;
    set_np_field(regs, word, low, ident.row);
    set_np_field(regs, word, high, ident.col);
    set_np_field(regs, word, mask, np_mask(ident, mask));
    return;
  }
  // Without p2p only the column span is written, and the mask field keeps its earlier value.
  const auto range = column_range(side);
  set_np_field(regs, word, low, range.first);
  set_np_field(regs, word, high, range.second);
}

bool is_fnp(hw::Type type) { return type == hw::Type::FNP2 || type == hw::Type::FNP3; }

const hw::NpPart& split_part(const hw::Component& component) {
  if (!component.np_part || component.np_part->spatial_partition.shape.size() < 3 ||
      component.np_part->input_partition.shape.size() < 2) {
    throw std::invalid_argument("A CNP component needs its part of the input.");
  }
  return *component.np_part;
}

}  // namespace

std::pair<uint8_t, uint8_t> column_range(const std::vector<hw::Component>& components) {
  // A lone HRC is reported as column 1 to 1. Otherwise the span runs from the lowest to the
  // highest column, so columns 2, 5 and 3 give 2 to 5; an empty list gives 0xFF to 0.
  if (components.size() == 1 && components.front().type == hw::Type::HRC) {
    return {1, 1};
  }
  std::pair<uint8_t, uint8_t> range{0xFF, 0};
  for (const hw::Component& c : components) {
    range.first = std::min(range.first, c.ident.col);
    range.second = std::max(range.second, c.ident.col);
  }
  return range;
}

void format_mesh_registers_set_output_to_NPs(std::vector<uint32_t>* regs, const std::vector<hw::Component>& sources,
                                             const std::vector<hw::Component>& own,
                                             const std::vector<hw::Component>& destinations, uint8_t routing,
                                             bool sources_p2p, bool p2p, bool mesh_flag) {
  set_np_field(regs, 44, REG44_P2P, p2p ? 1 : 0);
  set_np_field(regs, 44, REG44_RESERVED_1, 0);
  set_np_field(regs, 44, REG44_MESH_FLAG, mesh_flag ? 1 : 0);
  set_np_field(regs, 44, REG44_RESERVED_16, 0);
  set_np_field(regs, 44, REG44_OUTPUT_EN, 1);
  set_np_field(regs, 44, REG44_RESERVED_20, 0);
  // Only the default routing byte gets mode 0x06; every other byte gets 0xFF.
  set_np_field(regs, 44, REG44_ROUTING_MODE, routing == kRoutingModeDefault ? 0x06 : 0xFF);

  write_side(regs, 45, destinations, p2p, REG45_DEST_LOW, REG45_DEST_HIGH, REG45_DEST_NP_MASK);
  set_np_field(regs, 45, REG45_ROUTING, routing);

  write_side(regs, 46, sources, sources_p2p, REG46_SRC_LOW, REG46_SRC_HIGH, REG46_SRC_NP_MASK);
  set_np_field(regs, 46, REG46_RESERVED_30, 0);

  const auto own_range = column_range(own);
  const auto destination_range = column_range(destinations);
  // Word 47 spans both this layer's NPs and its destinations: own columns 1-2 and destinations 3-4
  // give 1 to 4.
  set_np_field(regs, 47, REG47_COL_LOW, std::min(own_range.first, destination_range.first));
  set_np_field(regs, 47, REG47_COL_HIGH, std::max(own_range.second, destination_range.second));
  set_np_field(regs, 47, REG47_RESERVED_16, 0);
}

void format_mesh_cfg_dma_reg(std::vector<uint32_t>* regs, const hw::Ident& ident) {
  // The mask is computed first, so an out-of-range id panics before the row or column is written.
  const uint32_t mask = np_mask(ident, REG49_NP_MASK);
  set_np_field(regs, 49, REG49_ROW, ident.row);
  set_np_field(regs, 49, REG49_COL, ident.col);
  set_np_field(regs, 49, REG49_NP_MASK, mask);
}

void set_ib_spikes(std::vector<uint32_t>* regs) { set_np_field(regs, kIbSpikesWord, REG2_IB_SPIKES, 1); }

void update_partial_reconfig_regs(std::vector<uint32_t>* regs, const Layer& next, const LayerRouting& next_routing,
                                  const hw::Component& component) {
  const Shape input = next.input_dimensions().front();
  const uint32_t width = input[0];
  const uint32_t height = input[1];
  const uint32_t channels = input[2];
  const uint8_t input_bits = next.input_bits();
  const bool fnp = is_fnp(component.type);

  set_np_field(regs, 32, REG32_RECONFIG_EN, 1);
  set_np_field(regs, 32, REG32_RECONFIG_INPUT_EN, 1);
  set_np_field(regs, 32, REG32_RECONFIG_FNP, fnp ? 1 : 0);
  // The field holds half the bit depth, so 4-bit inputs give 2.
  set_np_field(regs, 32, REG32_RECONFIG_INPUT_BITS, input_bits / 2u);
  set_np_field(regs, 32, REG32_RECONFIG_LINK, next_routing.link);

  uint32_t needed = 0;  // words the next layer's input piece takes
  // An FNP takes the whole input as one window at the origin with width x height inputs; a CNP
  // takes only its part's window.
  if (fnp) {
    set_np_field(regs, 33, REG33_RECONFIG_WINDOW_Y, 0);
    set_np_field(regs, 33, REG33_RECONFIG_WINDOW_X, 0);
    set_np_field(regs, 34, REG34_RECONFIG_HEIGHT, height);
    set_np_field(regs, 34, REG34_RECONFIG_WIDTH, width);
    set_np_field(regs, 35, REG35_RECONFIG_FNP_INPUTS, width * height);
  } else {
    const hw::NpPart& part = split_part(component);
    const NpSpace& window = part.input_partition;
    const uint32_t part_channels = part.spatial_partition.shape[2];
    set_np_field(regs, 33, REG33_RECONFIG_WINDOW_Y, window.y);
    set_np_field(regs, 33, REG33_RECONFIG_WINDOW_X, window.x);
    set_np_field(regs, 34, REG34_RECONFIG_HEIGHT, window.shape[1]);
    set_np_field(regs, 34, REG34_RECONFIG_WIDTH, window.shape[0]);
    const uint32_t container = get_cnp_channel_container_size(window.shape[0], input_bits);
    // Row words pack the part's channel containers four to a word, rounded up: 6 channels with
    // container 2 give (12 + 3) / 4 = 3.
    set_np_field(regs, 35, REG35_RECONFIG_ROW_WORDS, (part_channels * container + 3) / 4);
    set_np_field(regs, 35, REG35_RECONFIG_CONTAINER, container);
    needed = get_cnp_input_sram_size(container, part_channels, window.shape[1]);
  }

  // The size only grows: it is the largest of the packed input bits (8 x 8 x 3 = 192 bits is 6
  // words), the CNP window's need and both current size words.
  uint32_t size = std::max({(width * height * channels + 31) / 32, needed,
                            get_np_field(*regs, kInputSizeWord, REG4_INPUT_SRAM_SIZE),
                            get_np_field(*regs, kInputSizeMirrorWord, REG14_INPUT_SRAM_SIZE)});
  const bool fnp_image = get_np_field(*regs, kNpKindWord, RegDetail{kNpKindFnpBit, 1}) != 0;
  // Reconfiguring an image not built for an FNP into an FNP raises the size to at least
  // kFnpReconfigMinInputWords.
  if (fnp && !fnp_image) {
    size = std::max(size, kFnpReconfigMinInputWords);
  }
  // Both size words get the same value, so they stay in agreement.
  set_np_field(regs, kInputSizeWord, REG4_INPUT_SRAM_SIZE, size);
  set_np_field(regs, kInputSizeMirrorWord, REG14_INPUT_SRAM_SIZE, size);
}

void reconfigure_for_next(std::vector<uint32_t>* regs, const hw::Ident& ident, const Layer* next,
                          const LayerRouting* next_routing) {
  if (next == nullptr || next_routing == nullptr) {
    return;
  }
  // Reconfiguration applies only when this NP's ident is among the next layer's components; a null
  // next layer or routing leaves the image unchanged.
  const auto reused = std::find_if(next_routing->components.begin(), next_routing->components.end(),
                                   [&](const hw::Component& c) { return c.ident == ident; });
  if (reused != next_routing->components.end()) {
    update_partial_reconfig_regs(regs, *next, *next_routing, *reused);
  }
}

}  // namespace v1
}  // namespace lumeq
