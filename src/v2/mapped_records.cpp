/*
 * Connects the layer-based recording entry points to the recorders that work on LayerMappingViews.
 * Each entry point turns the layer's LayerMapping, and the next layer's when there is one, into
 * views through mapped_layer. It then forwards to the overload of the same name that takes those
 * views. The CNP recorders get the next layer and its view as one NextLayer pointer, while the
 * TNP-B and Dense1D recorders get them as two separate pointers. record_skipdma and
 * update_partial_reconfig_regs do the same for skip-DMA channels and partial reconfiguration.
 */
#include "v2/mapped_records.h"

#include "mapping/layer_mapping.h"
#include "v2/cnp_conv2d_recording.h"
#include "v2/cnp_depthwise_conv2d_recording.h"
#include "v2/cnp_transposed_conv2d_recording.h"
#include "v2/cnp_transposed_depthwise_conv2d_recording.h"
#include "v2/fnp_dense1d_recording.h"
#include "v2/mesh_routing.h"
#include "v2/next_layer_reconfig.h"
#include "v2/skipdma_channels.h"
#include "v2/tnp_b_buffer_temp_conv_recording.h"

namespace lumeq {
namespace v2 {

namespace {

using CnpByView = RecordPtr (*)(const Device&, const Layer&, const LayerMappingView&, const NextLayer*, bool, bool,
                                const std::vector<hw::Ident>&, bool, bool);
using TnpBByView = RecordPtr (*)(const Device&, const Layer&, const LayerMappingView&, const Layer*,
                                 const LayerMappingView*, bool, bool, const std::vector<hw::Ident>&, bool, bool);

// Builds the views, then passes the recorder the layer's view and the next layer as one NextLayer.
// The flags pass through unchanged.
RecordPtr cnp_by_mapping(CnpByView record, const Device& device, const Layer& layer,
                         const std::shared_ptr<Layer>& next_layer, bool ib_spikes, bool ends_pass,
                         const std::vector<hw::Ident>& excluded_nps, bool unused_nps, bool next_np_format) {
  // The views are built anew from the mappings on every call; nothing is kept between calls.
  const MappedLayer m = mapped_layer(layer, next_layer);
  return record(device, layer, m.mapping, m.next_layer(), ib_spikes, ends_pass, excluded_nps, unused_nps,
                next_np_format);
}

RecordPtr tnp_b_by_mapping(TnpBByView record, const Device& device, const Layer& layer,
                           const std::shared_ptr<Layer>& next_layer, bool ib_spikes, bool ends_pass,
                           const std::vector<hw::Ident>& excluded_nps, bool unused_nps, bool next_np_format) {
  const MappedLayer m = mapped_layer(layer, next_layer);
  return record(device, layer, m.mapping, m.next_layer_itself(), m.next_mapping(), ib_spikes, ends_pass,
                excluded_nps, unused_nps, next_np_format);
}

}  // namespace

// The next layer's view is filled only when next_layer is non-null; otherwise m.next stays empty.
// view_of copies each mapping's component lists, so the views do not follow later changes to those
// lists.
MappedLayer mapped_layer(const Layer& layer, const std::shared_ptr<Layer>& next_layer) {
  MappedLayer m;
  m.mapping = view_of(layer_mapping(layer));
  if (next_layer) {
    m.next = NextLayer{next_layer, view_of(layer_mapping(*next_layer))};
  }
  return m;
}

RecordPtr record_program_conv2d_layer(const Device& device, const Layer& layer, std::shared_ptr<Layer> next_layer,
                                      bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
                                      bool unused_nps, bool next_np_format) {
  // The CnpByView parameter type picks the view-taking overload of this name, not this wrapper, so
  // the call does not recurse.
  return cnp_by_mapping(record_program_conv2d_layer, device, layer, next_layer, ib_spikes, ends_pass, excluded_nps,
                        unused_nps, next_np_format);
}

RecordPtr record_program_dwconv2d_layer(const Device& device, const Layer& layer, std::shared_ptr<Layer> next_layer,
                                        bool ib_spikes, bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
                                        bool unused_nps, bool next_np_format) {
  return cnp_by_mapping(record_program_dwconv2d_layer, device, layer, next_layer, ib_spikes, ends_pass, excluded_nps,
                        unused_nps, next_np_format);
}

RecordPtr record_program_transposed_conv2d_layer(const Device& device, const Layer& layer,
                                                 std::shared_ptr<Layer> next_layer, bool ib_spikes, bool ends_pass,
                                                 const std::vector<hw::Ident>& excluded_nps, bool unused_nps,
                                                 bool next_np_format) {
  return cnp_by_mapping(record_program_transposed_conv2d_layer, device, layer, next_layer, ib_spikes, ends_pass,
                        excluded_nps, unused_nps, next_np_format);
}

RecordPtr record_program_transposed_dwconv2d_layer(const Device& device, const Layer& layer,
                                                   std::shared_ptr<Layer> next_layer, bool ib_spikes, bool ends_pass,
                                                   const std::vector<hw::Ident>& excluded_nps, bool unused_nps,
                                                   bool next_np_format) {
  return cnp_by_mapping(record_program_transposed_dwconv2d_layer, device, layer, next_layer, ib_spikes, ends_pass,
                        excluded_nps, unused_nps, next_np_format);
}

RecordPtr record_program_buffer_temp_conv_layer(const Device& device, const Layer& layer,
                                                std::shared_ptr<Layer> next_layer, bool ib_spikes, bool ends_pass,
                                                const std::vector<hw::Ident>& excluded_nps, bool unused_nps,
                                                bool next_np_format) {
  // The TnpBByView pointer type likewise picks the view-taking overload. That overload takes the
  // next layer and its view as separate pointers.
  return tnp_b_by_mapping(record_program_buffer_temp_conv_layer, device, layer, next_layer, ib_spikes, ends_pass,
                          excluded_nps, unused_nps, next_np_format);
}

RecordPtr record_program_depthwise_buffer_temp_conv_layer(const Device& device, const Layer& layer,
                                                          std::shared_ptr<Layer> next_layer, bool ib_spikes,
                                                          bool ends_pass, const std::vector<hw::Ident>& excluded_nps,
                                                          bool unused_nps, bool next_np_format) {
  return tnp_b_by_mapping(record_program_depthwise_buffer_temp_conv_layer, device, layer, next_layer, ib_spikes,
                          ends_pass, excluded_nps, unused_nps, next_np_format);
}

// Builds its views directly, because this recorder takes the hardware constraints and the first
// layer, which neither helper passes, and it takes no next_np_format.
RecordPtr record_program_dense1d_layer(const Device& device, const HardwareConstraints& constraints,
                                       const Layer& layer, const Layer& first_layer,
                                       std::shared_ptr<Layer> next_layer, bool ib_spikes, bool ends_pass,
                                       const std::vector<hw::Ident>& excluded_nps, bool unused_nps) {
  const MappedLayer m = mapped_layer(layer, next_layer);
  return record_program_dense1d_layer(device, constraints, layer, m.mapping, first_layer, m.next_layer_itself(),
                                      m.next_mapping(), ib_spikes, ends_pass, excluded_nps, unused_nps);
}

// Turns the layer's mapping into a view and writes its skip-DMA channels into record through the
// view-taking overload.
void record_skipdma(program::Record* record, const Layer& layer) {
  record_skipdma(record, layer, view_of(layer_mapping(layer)));
}

// Reads the next layer's own mapping into a view and gets its input padding, then updates regs for
// component. pass_end passes through unchanged.
void update_partial_reconfig_regs(NpRegisters* regs, const Layer& next, const hw::Component& component,
                                  bool pass_end) {
  update_partial_reconfig_regs(regs, next, view_of(layer_mapping(next)), component, pass_end,
                               next_layer_input_padding(next));
}

}  // namespace v2
}  // namespace lumeq
