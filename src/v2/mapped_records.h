// The v2 record operations in the form the layer recorder's callers know:
// each takes the layer (and the next pass's first layer) alone, reads their
// LayerMapping now, and forwards to the operation that takes the mapping
// views. The views are taken at the call because the serializer may have
// renumbered a layer for the program of a pass's unused NPs.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "mapping/hardware_constraints.h"
#include "mapping/hw_component.h"
#include "model/layer.h"
#include "program/program_record.h"
#include "v2/cnp_recording.h"
#include "v2/layer_mapping_view.h"
#include "v2/np_register_fields.h"

namespace lumeq {

class Device;

namespace v2 {

// A layer's mapping view and, when there is a next layer, that layer with
// its own view. Throws std::runtime_error "Layer '<name>' has no hardware
// mapping." for either layer without one.
struct MappedLayer {
  LayerMappingView mapping;
  std::optional<NextLayer> next;

  const NextLayer* next_layer() const { return next ? &*next : nullptr; }
  const Layer* next_layer_itself() const { return next ? next->layer.get() : nullptr; }
  const LayerMappingView* next_mapping() const { return next ? &next->mapping : nullptr; }
};
MappedLayer mapped_layer(const Layer& layer, const std::shared_ptr<Layer>& next_layer);

using RecordPtr = std::unique_ptr<program::Record>;

// `next_layer` is the first mappable layer of the next pass (empty in the
// last pass); the other arguments are those of LayerRecorder::record_layer.
RecordPtr record_program_conv2d_layer(const Device& device, const Layer& layer, std::shared_ptr<Layer> next_layer,
                                      bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
                                      bool unused_nps, bool next_np_format);
RecordPtr record_program_dwconv2d_layer(const Device& device, const Layer& layer, std::shared_ptr<Layer> next_layer,
                                        bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
                                        bool unused_nps, bool next_np_format);
RecordPtr record_program_transposed_conv2d_layer(const Device& device, const Layer& layer,
                                                 std::shared_ptr<Layer> next_layer, bool ib_spikes, bool ends_pass,
                                                 const std::vector<hw::Ident>& excluded_nps, bool unused_nps,
                                                 bool next_np_format);
RecordPtr record_program_transposed_dwconv2d_layer(const Device& device, const Layer& layer,
                                                   std::shared_ptr<Layer> next_layer, bool ib_spikes, bool ends_pass,
                                                   const std::vector<hw::Ident>& excluded_nps, bool unused_nps,
                                                   bool next_np_format);
RecordPtr record_program_buffer_temp_conv_layer(const Device& device, const Layer& layer,
                                                std::shared_ptr<Layer> next_layer, bool ib_spikes, bool ends_pass,
                                                const std::vector<hw::Ident>& excluded_nps, bool unused_nps,
                                                bool next_np_format);
RecordPtr record_program_depthwise_buffer_temp_conv_layer(const Device& device, const Layer& layer,
                                                          std::shared_ptr<Layer> next_layer, bool ib_spikes,
                                                          bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
                                                          bool unused_nps, bool next_np_format);
// Takes no `next_np_format`; `first_layer` is the sequence's first layer.
RecordPtr record_program_dense1d_layer(const Device& device, const HardwareConstraints& constraints,
                                       const Layer& layer, const Layer& first_layer,
                                       std::shared_ptr<Layer> next_layer, bool ib_spikes, bool ends_pass,
                                       const std::vector<hw::Ident>& excluded_nps, bool unused_nps);

// The layer's skip-DMA channel blocks, read from its mapping.
void record_skipdma(program::Record* record, const Layer& layer);

// The partial reconfiguration block for `next` run on this NP as
// `component`, with `next`'s mapping and, on an FNP, its input padding.
void update_partial_reconfig_regs(NpRegisters* regs, const Layer& next, const hw::Component& component,
                                  bool pass_end);

}  // namespace v2
}  // namespace lumeq
