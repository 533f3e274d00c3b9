#include "v2/layer_recorder_impl.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "device/device.h"
#include "mapping/layer_mapping.h"
#include "program/program_record.h"
#include "v2/cnp_conv2d_recording.h"
#include "v2/cnp_depthwise_conv2d_recording.h"
#include "v2/cnp_transposed_conv2d_recording.h"
#include "v2/cnp_transposed_depthwise_conv2d_recording.h"
#include "v2/fnp_dense1d_recording.h"
#include "v2/hrc_input_conv2d_recording.h"
#include "v2/layer_mapping_view.h"
#include "v2/tnp_b_buffer_temp_conv_recording.h"

namespace lumeq {
namespace v2 {

namespace {

using CnpRecording = std::unique_ptr<program::Record> (*)(const Device&, const Layer&, const LayerMappingView&,
                                                          const NextLayer*, bool, bool,
                                                          const std::vector<hw::Ident>&, bool, bool);
using TnpBRecording = std::unique_ptr<program::Record> (*)(const Device&, const Layer&, const LayerMappingView&,
                                                           const Layer*, const LayerMappingView*, bool, bool,
                                                           const std::vector<hw::Ident>&, bool, bool);

CnpRecording cnp_recording(LayerType type) {
  switch (type) {
    case LayerType::Conv2D: return record_program_conv2d_layer;
    case LayerType::DepthwiseConv2D: return record_program_dwconv2d_layer;
    case LayerType::Conv2DTranspose: return record_program_transposed_conv2d_layer;
    case LayerType::DepthwiseConv2DTranspose: return record_program_transposed_dwconv2d_layer;
    default: return nullptr;
  }
}

TnpBRecording tnp_b_recording(LayerType type) {
  switch (type) {
    case LayerType::BufferTempConv: return record_program_buffer_temp_conv_layer;
    case LayerType::DepthwiseBufferTempConv: return record_program_depthwise_buffer_temp_conv_layer;
    default: return nullptr;
  }
}

bool has_no_program(LayerType type) {
  switch (type) {
    case LayerType::InputData:
    case LayerType::Add:
    case LayerType::Concatenate:
    case LayerType::Dequantizer:
    case LayerType::Quantizer: return true;
    default: return false;
  }
}

}  // namespace

std::unique_ptr<program::Record> LayerRecorderImpl::record_layer(const Layer& layer, const Layer& first_layer,
                                                                 std::shared_ptr<Layer> next_layer, bool ib_spikes,
                                                                 bool ends_pass,
                                                                 const std::vector<hw::Ident>& excluded_nps,
                                                                 bool unused_nps, bool next_np_format) const {
  const LayerType type = layer.params()->layer_type();
  if (has_no_program(type)) {
    return program::new_record(device_.version());
  }
  if (type == LayerType::InputConv2D) {
    return record_program_input_conv2d_layer(device_, layer);
  }
  const CnpRecording cnp = cnp_recording(type);
  const TnpBRecording tnp_b = tnp_b_recording(type);
  if (!cnp && !tnp_b && type != LayerType::Dense1D) {
    throw std::runtime_error("Unsupported layer type: " + std::to_string(static_cast<int32_t>(type)) + ".");
  }
  // Views are taken now: the serializer may have renumbered the layer for
  // the program of a pass's unused NPs.
  const LayerMappingView mapping = view_of(layer_mapping(layer));
  std::optional<NextLayer> next;
  if (next_layer) {
    next = NextLayer{next_layer, view_of(layer_mapping(*next_layer))};
  }
  const Layer* next_ptr = next ? next->layer.get() : nullptr;
  const LayerMappingView* next_mapping = next ? &next->mapping : nullptr;
  if (cnp) {
    return cnp(device_, layer, mapping, next ? &*next : nullptr, ib_spikes, ends_pass, excluded_nps, unused_nps,
               next_np_format);
  }
  if (tnp_b) {
    return tnp_b(device_, layer, mapping, next_ptr, next_mapping, ib_spikes, ends_pass, excluded_nps, unused_nps,
                 next_np_format);
  }
  return record_program_dense1d_layer(device_, constraints_, layer, mapping, first_layer, next_ptr, next_mapping,
                                      ib_spikes, ends_pass, excluded_nps, unused_nps);
}

program::LearnRecordsPtr LayerRecorderImpl::record_learning_layer(const Layer&, bool) const {
  throw std::runtime_error("Learning not implemented on v2.");
}

void LayerRecorderImpl::sync_learning_vars(std::shared_ptr<Layer>) const {
  throw std::runtime_error("Learning not implemented on v2.");
}

}  // namespace v2
}  // namespace lumeq
