// The programs of the buffered temporal convolutions (BufferTempConv and
// DepthwiseBufferTempConv) on v2 TNP-B neural processors.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "device/device.h"
#include "mapping/hw_ident.h"
#include "model/layer.h"
#include "program/program_record.h"
#include "v2/layer_mapping_view.h"
#include "v2/np_register_fields.h"

namespace lumeq {
namespace v2 {

// `mapping` is the layer's mapping, `next_layer` the next layer of the pass
// and `next_mapping` its mapping (both may be null); the flags are those of
// LayerRecorder::record_layer.
//
// The register image of every NP of the layer that `excluded_nps` does not
// list, by ident: default image, common CNP/TNP-B configuration, the TNP-B
// FIFO, weight-container and frame fields, mesh routing, the next layer's
// partial reconfiguration on a shared NP and the spike input. `depthwise`
// selects the fields of a DepthwiseBufferTempConv. Throws
// std::invalid_argument for a component without its split part; panics
// with the overflow message for a value wider than its field.
std::map<hw::Ident, NpRegisters> buffer_temp_conv_layer_registers(
    const Layer& layer, const LayerMappingView& mapping, const Layer* next_layer,
    const LayerMappingView* next_mapping, bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
    bool unused_nps, bool next_np_format, bool depthwise);

// The record of a BufferTempConv layer: its skip-DMA channels, then per NP
// its registers, weights, input shifts (the whole tensor) and neuron
// variables; registers only with `unused_nps`. Throws std::runtime_error
// "Invalid layer type for TNP-B recording." for another layer type.
std::unique_ptr<program::Record> record_program_buffer_temp_conv_layer(
    const Device& device, const Layer& layer, const LayerMappingView& mapping, const Layer* next_layer,
    const LayerMappingView* next_mapping, bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
    bool unused_nps, bool next_np_format);

// The same for a DepthwiseBufferTempConv layer, each NP getting the
// weights and input shifts of its own channels.
std::unique_ptr<program::Record> record_program_depthwise_buffer_temp_conv_layer(
    const Device& device, const Layer& layer, const LayerMappingView& mapping, const Layer* next_layer,
    const LayerMappingView* next_mapping, bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
    bool unused_nps, bool next_np_format);

}  // namespace v2
}  // namespace lumeq
