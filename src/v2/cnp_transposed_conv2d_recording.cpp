/*
 * Records a Conv2DTranspose layer through the shared CNP plan: a transposed, non-depthwise kind
 * whose own fields are the Conv2D channel fields.
 */
#include "v2/cnp_transposed_conv2d_recording.h"

#include "v2/cnp_conv2d_recording.h"

namespace lumeq {
namespace v2 {

std::unique_ptr<program::Record> record_program_transposed_conv2d_layer(
    const Device& device, const Layer& layer, const LayerMappingView& mapping, const NextLayer* next_layer,
    bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps, bool unused_nps,
    bool next_np_format) {
  // Transposed and not depthwise, so weights and input shifts are shared by every NP.
  static constexpr CnpLayerKind kConv2DTranspose{LayerType::Conv2DTranspose, true, false,
                                                 write_conv2d_channel_fields};
  return record_cnp_layer(device, layer, mapping, kConv2DTranspose,
                          {next_layer, ib_spikes, ends_pass, excluded_nps, unused_nps, next_np_format});
}

}  // namespace v2
}  // namespace lumeq
