/*
 * Records the program of a DepthwiseConv2DTranspose layer. It hands the shared CNP recorder a
 * layer kind whose field writer fills in the depthwise channel fields with the flag set to true.
 */
#include "v2/cnp_transposed_depthwise_conv2d_recording.h"

#include "v2/cnp_depthwise_conv2d_recording.h"

namespace lumeq {
namespace v2 {

namespace {

// Adapts the call to the field-writer signature that CnpLayerKind expects, forwarding it with the
// third argument fixed to true.
void transposed_depthwise_fields(NpRegisters* regs, const CnpNpGeometry& np) {
  write_depthwise_channel_fields(regs, np, true);
}

}  // namespace

std::unique_ptr<program::Record> record_program_transposed_dwconv2d_layer(
    const Device& device, const Layer& layer, const LayerMappingView& mapping, const NextLayer* next_layer,
    bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps, bool unused_nps,
    bool next_np_format) {
  // The kind is a static constexpr value, built once and shared by every call.
  static constexpr CnpLayerKind kDepthwiseTranspose{LayerType::DepthwiseConv2DTranspose, true, true,
                                                    transposed_depthwise_fields};
  return record_cnp_layer(device, layer, mapping, kDepthwiseTranspose,
                          {next_layer, ib_spikes, ends_pass, excluded_nps, unused_nps, next_np_format});
}

}  // namespace v2
}  // namespace lumeq
