/*
 * Writes the depthwise register fields of a CNP and plugs a DepthwiseConv2D layer into the shared
 * CNP recording plan. The recorder only supplies a kind with the depthwise flag set and an adapter
 * that calls write_depthwise_channel_fields in the ordinary order, so record_cnp_layer produces
 * all the blocks.
 */
#include "v2/cnp_depthwise_conv2d_recording.h"

#include "v2/cnp_weights_formatting.h"

namespace lumeq {
namespace v2 {

namespace {

constexpr RegDetail W3_DEPTHWISE{2, 1};
constexpr RegDetail W28_CHANNEL_ROW_WORDS{0, 14};
constexpr RegDetail W29_FILTER_GROUPS{16, 8};

// Adapts the writer to the CnpOwnFields signature; the ordinary layout writes the input memory
// size before the channel range.
void depthwise_fields(NpRegisters* regs, const CnpNpGeometry& np) { write_depthwise_channel_fields(regs, np, false); }

}  // namespace

void write_depthwise_channel_fields(NpRegisters* regs, const CnpNpGeometry& np, bool channel_group_first) {
  const uint32_t filters = np.component.filters();
  // Bits of one input row rounded up to 32-bit words: 4-bit inputs 10 wide take 40 bits, so 2
  // words.
  const uint64_t row_words = (uint64_t{np.input_bits} * np.split.input_width + 31) / 32;
  const uint64_t channels_bytes = uint64_t{np.split.channels} * cnp_channel_row_bytes(np);
  // Channel rows are already padded to whole words by cnp_channel_row_bytes; 8 channels of 8-byte
  // rows give 64 bytes, so 16 words for each row of the cut's height.
  const FieldWrite input_memory{4, REG5_CPKSRAM_SIZE, (channels_bytes * 8 + 31) / 32 * np.split.input_height};
  const auto channel_group = [&] {
    // An NP that covers every input channel gets no channel range.
    if (filters < np.input_channels) {
      write_fields(regs, {{3, REG4_IB_CH_GRP_EN, 1},
                          {22, CNP3_CH_ORIG_CUT, np.component.start_neuron()},
                          {22, CNP3_CH_SIZE_CUT, filters}});
    }
  };
  write_fields(regs, {{3, W3_DEPTHWISE, 1}});
  if (channel_group_first) {
    channel_group();
    write_fields(regs, {input_memory});
  } else {
    write_fields(regs, {input_memory});
    channel_group();
  }
  // The CNP8 size is the byte length of one channel's input cut, rows of row_words words over
  // input_height rows.
  write_fields(regs, {{11, REG11_CHCONT_SIZE, dwc_ch_cont_100b_size(np.kernel_size, filters, np.weight_bits)},
                      {28, CNP8_CPK_CHCONT_SIZE, 4 * row_words * np.split.input_height},
                      {29, W29_FILTER_GROUPS, 1},
                      {28, W28_CHANNEL_ROW_WORDS, row_words}});
}

std::unique_ptr<program::Record> record_program_dwconv2d_layer(const Device& device, const Layer& layer,
                                                               const LayerMappingView& mapping,
                                                               const NextLayer* next_layer, bool ib_spikes,
                                                               bool ends_pass,
                                                               const std::vector<hw::Ident>& excluded_nps,
                                                               bool unused_nps, bool next_np_format) {
  static constexpr CnpLayerKind kDepthwise{LayerType::DepthwiseConv2D, false, true, depthwise_fields};
  return record_cnp_layer(device, layer, mapping, kDepthwise,
                          {next_layer, ib_spikes, ends_pass, excluded_nps, unused_nps, next_np_format});
}

}  // namespace v2
}  // namespace lumeq
