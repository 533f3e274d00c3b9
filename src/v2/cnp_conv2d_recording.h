// The program of a Conv2D layer mapped on v2 CNPs.
#pragma once

#include <memory>
#include <vector>

#include "v2/cnp_recording.h"

namespace lumeq {
namespace v2 {

// The channel fields of an ordinary convolution NP (Conv2D and
// Conv2DTranspose): input memory and channel container sizes, filter count.
// Panics with the overflow message for a value wider than its field.
void write_conv2d_channel_fields(NpRegisters* regs, const CnpNpGeometry& np);

// Per NP of the mapping (those in `excluded_nps` skipped): its register image
// and, unless `unused_nps`, its weights, all input shifts, its variables, the
// look-up table of a LUT activation and the merge shifts of an Add input;
// then, unless `unused_nps`, the skip-DMA channels. `next_layer` is null in
// the last pass. Throws std::runtime_error "Invalid layer type for CNP
// recording." for a layer that is not a Conv2D; the failures of the register,
// weight and variable writers pass through.
std::unique_ptr<program::Record> record_program_conv2d_layer(const Device& device, const Layer& layer,
                                                             const LayerMappingView& mapping,
                                                             const NextLayer* next_layer, bool ib_spikes,
                                                             bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
                                                             bool unused_nps, bool next_np_format);

}  // namespace v2
}  // namespace lumeq
