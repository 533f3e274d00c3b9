// The program of a DepthwiseConv2D layer mapped on v2 CNPs.
#pragma once

#include <memory>
#include <vector>

#include "v2/cnp_recording.h"

namespace lumeq {
namespace v2 {

// The channel fields of a depthwise convolution NP (DepthwiseConv2D and
// DepthwiseConv2DTranspose): depthwise mode, input memory and channel sizes
// and, for an NP given fewer channels than the layer has, its channel range.
// `channel_group_first` writes the channel range before the input memory
// size (the transposed layout). Panics with the overflow message for a value
// wider than its field.
void write_depthwise_channel_fields(NpRegisters* regs, const CnpNpGeometry& np, bool channel_group_first);

// As record_program_conv2d_layer, for a DepthwiseConv2D layer: each NP gets
// the weights, input shifts and merge shifts of its own channels.
std::unique_ptr<program::Record> record_program_dwconv2d_layer(const Device& device, const Layer& layer,
                                                               const LayerMappingView& mapping,
                                                               const NextLayer* next_layer, bool ib_spikes,
                                                               bool ends_pass,
                                                               const std::vector<hw::Ident>& excluded_nps,
                                                               bool unused_nps, bool next_np_format);

}  // namespace v2
}  // namespace lumeq
