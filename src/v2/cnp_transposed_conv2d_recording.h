// The program of a Conv2DTranspose layer mapped on v2 CNPs: the plan of
// Conv2D with the transposed split (each NP writes an output window twice
// its input part), 8-bit weights and neutral pooling.
#pragma once

#include <memory>
#include <vector>

#include "v2/cnp_recording.h"

namespace lumeq {
namespace v2 {

// As record_program_conv2d_layer, for a Conv2DTranspose layer.
std::unique_ptr<program::Record> record_program_transposed_conv2d_layer(
    const Device& device, const Layer& layer, const LayerMappingView& mapping, const NextLayer* next_layer,
    bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps, bool unused_nps,
    bool next_np_format);

}  // namespace v2
}  // namespace lumeq
