/*
 * Writes an NP's routing and partial-reconfiguration fields into its register set through
 * write_fields, whose entries each name a word, a field and a value.
 * format_mesh_registers_set_output_to_NPs fills words 44 to 47 with where the output goes and
 * where the input comes from, and word 52 when alt is given. Its LayerMappingView overload only
 * unpacks the view. update_partial_reconfig_regs prepares the NP for the next layer. It writes the
 * shared word 32 and word 44 fields, lets fnp_reconfig or conv_reconfig write the shape fields and
 * return the row sizes, then writes those sizes and the next layer's sources into words 35 and 41.
 */
#include "v2/mesh_routing.h"

#include <stdexcept>

#include "v2/mesh_columns.h"

namespace lumeq {
namespace v2 {

namespace {

// Each field is {first bit, width} within the word its prefix names: W44_BITS_16_18 is bits 16 to
// 18 of word 44.
constexpr RegDetail W2_IB_SPIKES{7, 1};
constexpr RegDetail W32_BIT0{0, 1};
constexpr RegDetail W32_BIT2{2, 1};
constexpr RegDetail W32_NEXT_MERGE{3, 1};
constexpr RegDetail W32_INPUT_CODE{4, 2};
constexpr RegDetail W32_NEXT_CONCATENATE{6, 1};
constexpr RegDetail W32_PASS_LINK_INDEX{24, 8};
constexpr RegDetail W35_CHANNEL_ROW_WORDS{0, 14};
constexpr RegDetail W35_ROW_BYTES{16, 16};
constexpr RegDetail W41_SOURCES{0, 16};
constexpr RegDetail W41_COMPONENT_COUNT{24, 7};
constexpr RegDetail W41_BIT31{31, 1};
constexpr RegDetail W44_P2P_OUT{0, 1};
constexpr RegDetail W44_BIT1{1, 1};
constexpr RegDetail W44_PASS_END{2, 1};
constexpr RegDetail W44_BIT3{3, 1};
constexpr RegDetail W44_RECONFIG_PASS_END{15, 1};
constexpr RegDetail W44_BITS_16_18{16, 3};
constexpr RegDetail W44_BIT19{19, 1};
constexpr RegDetail W44_BITS_20_23{20, 4};
constexpr RegDetail W44_BITS_24_31{24, 8};
constexpr RegDetail W45_DESTINATION{0, 16};
constexpr RegDetail W45_DESTINATION_ID{20, 4};
constexpr RegDetail W45_LAYER_INDEX{24, 8};
constexpr RegDetail W46_SOURCE{0, 16};
constexpr RegDetail W46_ALT_LAYER{19, 1};
constexpr RegDetail W46_SOURCE_ID{20, 4};
constexpr RegDetail W46_BIT31{31, 1};
constexpr RegDetail W47_COLUMNS{0, 16};
constexpr RegDetail W49_ROW_COLUMN{0, 16};
constexpr RegDetail W49_ID{16, 4};
constexpr RegDetail W52_ALT_SECOND{4, 1};
constexpr RegDetail W52_ALT_PARTNER{16, 8};
constexpr RegDetail W52_ALT_COUNT{24, 8};

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t round_up4(uint64_t a) { return ceil_div(a, 4) * 4; }

// The single NP a P2P link names, as its row-column and one-hot id.
const hw::Component& single_np(const std::vector<hw::Component>& list, const char* message) {
  if (list.size() != 1) {
    throw std::runtime_error(message);
  }
  return list.front();
}

// Row size R (bytes) and channel-row size S (words) of the next layer's
// input on this NP.
struct RowSizes {
  uint64_t row_bytes = 0;
  uint64_t channel_row_words = 0;
};

// Cut origins are 0, the cut sizes are the first two input dimensions, and PR1_CH_SIZE is their
// product.
RowSizes fnp_reconfig(NpRegisters* regs, const Shape& input, uint64_t bits, uint32_t channels,
                      uint32_t fnp_input_padding) {
  write_fields(regs, {{32, PR1_FNP_MODE, 1},
                      {33, PR1_I_ORIG_CUT, 0},
                      {33, PR1_J_ORIG_CUT, 0},
                      {34, PR1_I_SIZE_CUT, input[1]},
                      {34, PR1_J_SIZE_CUT, input[0]},
                      {35, PR1_CH_SIZE, uint64_t{input[0]} * input[1]}});
  RowSizes sizes;
  // Only codes 1 to 3 are accepted. Example: 4 bits and input[0] 9 make 36 bits, or 5 bytes; code
  // 2 keeps 5, while codes 1 and 3 round to 8. With 3 channels, S is then 4 or 6 words.
  switch (fnp_input_padding) {
    case 2:  // row padding
      sizes.row_bytes = ceil_div(bits * input[0], 8);
      break;
    case 1:  // no padding
    case 3:  // line padding
      sizes.row_bytes = round_up4(ceil_div(bits * input[0], 8));
      break;
    default:
      throw std::runtime_error("Unsupported padding.");
  }
  sizes.channel_row_words = ceil_div(sizes.row_bytes * channels, 4);
  return sizes;
}

RowSizes conv_reconfig(NpRegisters* regs, const Layer& next, const Layer& inbound, const hw::NpPart& part,
                       uint64_t bits) {
  const NpSpace& in = part.input_partition;
  const uint32_t w = in.shape[0], h = in.shape[1], c = in.shape[2];
  const uint64_t row_bytes_w = round_up4(ceil_div(bits * w, 8));
  write_fields(regs, {{32, PR1_FNP_MODE, 0},
                      {33, PR1_I_ORIG_CUT, in.y},
                      {33, PR1_J_ORIG_CUT, in.x},
                      {34, PR1_I_SIZE_CUT, h},
                      {34, PR1_J_SIZE_CUT, w}});
  // PR1_PKSRAM_SIZE is written only when the inbound layer max-pools without an activation. It
  // uses the row formula of cnp_input_32b_size: 8-byte rows and 3 channels give 6 words a row,
  // times h.
  if (inbound.has_pooling(PoolType::Max) && !inbound.has_activation()) {
    write_fields(regs, {{32, PR1_SP_MAXPOOLING, 1}, {40, PR1_PKSRAM_SIZE, ceil_div(row_bytes_w * c * 8, 32) * h}});
  }
  RowSizes sizes;
  // For a depthwise next layer, S is one channel row in whole words and R is S words over h rows:
  // 4 bits and w 10 give S 2 and R 8h bytes.
  if (next.is_depthwise()) {
    sizes.channel_row_words = ceil_div(bits * w, 32);
    sizes.row_bytes = sizes.channel_row_words * h * 4;
    write_fields(regs, {{35, PR1_SEPARABLE, 1}});
    // Channel grouping is set only when this part holds fewer filters than the next layer's input
    // channels; the part's start_neuron and filter count give the channel cut.
    if (part.filters < next.input_dimensions().at(0)[2]) {
      write_fields(regs, {{32, PR1_IB_CH_GRP_EN, 1},
                          {42, PR1_CH_ORIG_CUT, part.start_neuron},
                          {42, PR1_CH_SIZE_CUT, part.filters}});
    }
  } else {
    sizes.row_bytes = row_bytes_w;
    // Row bytes are a multiple of 4, so the division is exact: 8-byte rows and 3 channels give S
    // 6.
    sizes.channel_row_words = row_bytes_w * part.spatial_partition.shape[2] / 4;
  }
  return sizes;
}

}  // namespace

void format_mesh_registers_set_output_to_NPs(NpRegisters* regs, const std::vector<hw::Component>& sources,
                                             const std::vector<hw::Component>& components,
                                             const std::vector<hw::Component>& destinations,
                                             const AltLayerView* alt, uint8_t destination_index, bool p2p_in,
                                             bool p2p_out, bool pass_end) {
  if (destinations.empty()) {
    throw std::invalid_argument("A layer's output needs at least one destination.");
  }
  write_fields(regs, {{44, W44_P2P_OUT, p2p_out},
                      {44, W44_BIT1, 0},
                      {44, W44_BITS_16_18, 0},
                      {44, W44_BITS_20_23, 0},
                      {44, W44_PASS_END, pass_end},
                      {44, W44_BIT3, 1},
                      {44, W44_BIT19, 1},
                      {44, W44_BITS_24_31, 0xFF}});
  // P2P out needs exactly one destination, addressed by row-column and one-hot id; otherwise the
  // destinations are written as a packed column span.
  if (p2p_out) {
    const hw::Component& np = single_np(destinations, "Cannot use P2P OUT mode for multiple NPs.");
    write_fields(regs,
                 {{45, W45_DESTINATION, row_column(np.ident)}, {45, W45_DESTINATION_ID, one_hot_id(np.ident.id)}});
  } else {
    write_fields(regs, {{45, W45_DESTINATION, column_range(destinations).packed()}});
  }
  // A TNP-B layer receives on the first of its two indices.
  const bool to_tnp_b = destinations.front().type == hw::Type::TNP_B;
  // A destination_index of 5 to a TNP-B is written as 4.
  const uint32_t index = to_tnp_b ? uint32_t{destination_index} - 1u : destination_index;
  write_fields(regs, {{45, W45_LAYER_INDEX, index}});
  if (p2p_in) {
    const hw::Component& np = single_np(sources, "Cannot use P2P IN mode for multiple NPs.");
    write_fields(regs, {{46, W46_SOURCE_ID, one_hot_id(np.ident.id)}, {46, W46_SOURCE, row_column(np.ident)}});
  } else {
    write_fields(regs, {{46, W46_SOURCE, column_range(sources).packed()}});
  }
  write_fields(regs, {{46, W46_BIT31, 0}});
  // Without alt, the alt fields of words 46 and 52 are not written and keep what they held.
  if (alt) {
    write_fields(regs, {{46, W46_ALT_LAYER, 1},
                        {52, W52_ALT_COUNT, alt->component_count},
                        {52, W52_ALT_SECOND, alt->second_of_pair},
                        {52, W52_ALT_PARTNER, alt->partner_index}});
  }
  // Word 47 spans both the destinations and this layer's own components: destinations in columns 2
  // to 3 and components in 5 to 6 give 2 to 6, packed as 0x0602.
  const ColumnRange span = join(column_range(destinations), column_range(components));
  write_fields(regs, {{47, W47_COLUMNS, span.packed()}});
}

void format_mesh_registers_set_output_to_NPs(NpRegisters* regs, const LayerMappingView& mapping, bool pass_end) {
  format_mesh_registers_set_output_to_NPs(regs, mapping.sources(), mapping.components, mapping.destinations(),
                                          mapping.alt ? &*mapping.alt : nullptr, mapping.destination_index,
                                          mapping.p2p_in, mapping.p2p_out, pass_end);
}

void format_mesh_cfg_dma_reg(NpRegisters* regs, const hw::Ident& cfg_dma) {
  write_fields(regs, {{49, W49_ROW_COLUMN, row_column(cfg_dma)}, {49, W49_ID, one_hot_id(cfg_dma.id)}});
}

void set_ib_spikes(NpRegisters* regs) { write_fields(regs, {{2, W2_IB_SPIKES, 1}}); }

void update_partial_reconfig_regs(NpRegisters* regs, const Layer& next, const LayerMappingView& next_mapping,
                                  const hw::Component& component, bool pass_end, uint32_t fnp_input_padding) {
  const auto inbounds = next.inbound_layers();
  // Both checks come before any write, so a bad call leaves the registers as they were.
  if (inbounds.empty() || !inbounds.front()) {
    throw std::invalid_argument("The next layer of a partial reconfiguration needs an inbound layer.");
  }
  if (!component.np_part) {
    throw std::invalid_argument("The next layer's component on this NP has no split part.");
  }
  const hw::NpPart& part = *component.np_part;
  const uint64_t bits = next.input_bits();
  // The input code is bits/2 - bits/8: 1, 2, 4 and 8 bits give 0, 1, 2 and 3.
  write_fields(regs, {{32, W32_BIT0, 1},
                      {32, W32_BIT2, 1},
                      {44, W44_RECONFIG_PASS_END, pass_end},
                      {32, W32_INPUT_CODE, bits / 2 - bits / 8},
                      {32, W32_PASS_LINK_INDEX, next_mapping.pass_link_index}});
  RowSizes sizes;
  // FNP is tested first; a next layer mappable on none of FNP, CNP or TNP-B leaves both sizes at
  // 0, and word 35 gets zeros.
  if (next.is_mappable_on(hw::BasicType::FNP)) {
    sizes = fnp_reconfig(regs, next.input_dimensions().at(0), bits, part.spatial_partition.shape[2],
                         fnp_input_padding);
  } else if (next.is_mappable_on(hw::BasicType::CNP) || next.is_mappable_on(hw::BasicType::TNP_B)) {
    sizes = conv_reconfig(regs, next, *inbounds.front(), part, bits);
  }
  // column_range throws std::invalid_argument when the next layer has no sources.
  write_fields(regs, {{41, W41_BIT31, 0},
                      {41, W41_COMPONENT_COUNT, next_mapping.components.size()},
                      {41, W41_SOURCES, column_range(next_mapping.sources()).packed()},
                      {35, W35_CHANNEL_ROW_WORDS, sizes.channel_row_words},
                      {35, W35_ROW_BYTES, sizes.row_bytes}});
  const bool merge = next_mapping.merge.has_value();
  // The && stops before reading merge when it is empty; a merge that is not an Add sets the
  // concatenate flag.
  write_fields(regs, {{32, W32_NEXT_MERGE, merge}, {32, W32_NEXT_CONCATENATE, merge && !next_mapping.merge->is_add}});
}

}  // namespace v2
}  // namespace lumeq
