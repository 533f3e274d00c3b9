// The program of a DepthwiseConv2DTranspose layer mapped on v2 CNPs: the
// register plan of Conv2DTranspose with the depthwise channel fields, and
// the per-NP channel blocks of DepthwiseConv2D.
#pragma once

#include <memory>
#include <vector>

#include "v2/cnp_recording.h"

namespace lumeq {
namespace v2 {

// As record_program_dwconv2d_layer, for a DepthwiseConv2DTranspose layer.
std::unique_ptr<program::Record> record_program_transposed_dwconv2d_layer(
    const Device& device, const Layer& layer, const LayerMappingView& mapping, const NextLayer* next_layer,
    bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps, bool unused_nps,
    bool next_np_format);

}  // namespace v2
}  // namespace lumeq
