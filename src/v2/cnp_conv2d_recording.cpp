/*
 * Supplies the Conv2D variant of the shared CNP recorder: a layer kind that names the Conv2D layer
 * type and the channel-field writer. It also supplies the channel fields that writer sets in each
 * NP's register image from the NP's split and component.
 */
#include "v2/cnp_conv2d_recording.h"

#include "v2/cnp_weights_formatting.h"

namespace lumeq {
namespace v2 {

namespace {

constexpr RegDetail W28_CHANNEL_ROW_WORDS{0, 14};
constexpr RegDetail W29_FILTER_GROUPS{16, 8};

}  // namespace

void write_conv2d_channel_fields(NpRegisters* regs, const CnpNpGeometry& np) {
  // The sizes follow from the NP's split. For example, 16 channels with 12-byte channel rows give
  // 192 bytes, so word 4 gets (192 × 8 + 31) / 32 = 48 words per input row, times the split's
  // input height. Word 28's row-words field gets 192 / 4 = 48.
  const uint64_t chcont = cnp_channel_row_bytes(np);
  const uint64_t channels_bytes = uint64_t{np.split.channels} * chcont;
  const uint32_t filters = np.component.filters();
  write_fields(regs, {{4, REG5_CPKSRAM_SIZE, (channels_bytes * 8 + 31) / 32 * np.split.input_height},
                      {11, REG11_CHCONT_SIZE, conv2d_ch_cont_100b_size(np.kernel_size, filters, np.weight_bits)},
                      {21, CNP2_TF_TOTAL, filters},
                      {28, CNP8_CPK_CHCONT_SIZE, chcont},
                      {29, W29_FILTER_GROUPS, (uint64_t{filters} + 7) / 8},
                      {28, W28_CHANNEL_ROW_WORDS, channels_bytes / 4}});
}

std::unique_ptr<program::Record> record_program_conv2d_layer(const Device& device, const Layer& layer,
                                                             const LayerMappingView& mapping,
                                                             const NextLayer* next_layer, bool ib_spikes,
                                                             bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
                                                             bool unused_nps, bool next_np_format) {
  // Built once and shared by every Conv2D recording; the options are forwarded to record_cnp_layer
  // unchanged.
  static constexpr CnpLayerKind kConv2D{LayerType::Conv2D, false, false, write_conv2d_channel_fields};
  return record_cnp_layer(device, layer, mapping, kConv2D,
                          {next_layer, ib_spikes, ends_pass, excluded_nps, unused_nps, next_np_format});
}

}  // namespace v2
}  // namespace lumeq
