/*
 * Sends each layer to the recording operation for its type on the second generation. Input, merge,
 * quantizer and dequantizer layers get an empty record, and InputConv2D goes to the HRC recorder.
 * The convolution and buffer-temporal types go through a table to their NP recorders, and Dense1D
 * goes to its own recorder. Any other type throws.
 */
#include "v2/layer_recorder_impl.h"

#include <stdexcept>
#include <string>

#include "device/device.h"
#include "program/program_record.h"
#include "v2/hrc_input_conv2d_recording.h"
#include "v2/mapped_records.h"

namespace lumeq {
namespace v2 {

namespace {

using NpRecording = RecordPtr (*)(const Device&, const Layer&, std::shared_ptr<Layer>, bool, bool,
                                  const std::vector<hw::Ident>&, bool, bool);

// Returns null for any type without an NP recording here. Every entry has the NpRecording
// signature, so record_layer calls them all the same way.
NpRecording np_recording(LayerType type) {
  switch (type) {
    case LayerType::Conv2D: return record_program_conv2d_layer;
    case LayerType::DepthwiseConv2D: return record_program_dwconv2d_layer;
    case LayerType::Conv2DTranspose: return record_program_transposed_conv2d_layer;
    case LayerType::DepthwiseConv2DTranspose: return record_program_transposed_dwconv2d_layer;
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
  // The empty record still carries the device version.
  if (has_no_program(type)) {
    return program::new_record(device_.version());
  }
  if (type == LayerType::InputConv2D) {
    return record_program_input_conv2d_layer(device_, layer);
  }
  // The table recorders get next_np_format but not first_layer or the hardware constraints.
  if (const NpRecording record = np_recording(type)) {
    return record(device_, layer, next_layer, ib_spikes, ends_pass, excluded_nps, unused_nps, next_np_format);
  }
  // Any type reaching here other than Dense1D throws, with the type's numeric value in the
  // message.
  if (type != LayerType::Dense1D) {
    throw std::runtime_error("Unsupported layer type: " + std::to_string(static_cast<int32_t>(type)) + ".");
  }
  // Only this recorder takes the constraints and first_layer, and it is not passed next_np_format.
  return record_program_dense1d_layer(device_, constraints_, layer, first_layer, next_layer, ib_spikes, ends_pass,
                                      excluded_nps, unused_nps);
}

program::LearnRecordsPtr LayerRecorderImpl::record_learning_layer(const Layer&, bool) const {
  throw std::runtime_error("Learning not implemented on v2.");
}

void LayerRecorderImpl::sync_learning_vars(std::shared_ptr<Layer>) const {
  throw std::runtime_error("Learning not implemented on v2.");
}

}  // namespace v2
}  // namespace lumeq
