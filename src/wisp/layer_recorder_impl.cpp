/*
 * Records the program of one layer by its type. Host-side layers get an empty record for the
 * device version, and a StatefulRecurrent layer records its TNP-R chain through
 * record_program_tnpr_layers. Every other type throws, and both learning calls throw as well.
 */
#include "wisp/layer_recorder_impl.h"

#include <stdexcept>
#include <string>

#include "program/program_record.h"
#include "wisp/tnp_r_stateful_recurrent_recording.h"

namespace lumeq {
namespace wisp {

std::unique_ptr<program::Record> LayerRecorderImpl::record_layer(const Layer& layer, const Layer&,
                                                                 std::shared_ptr<Layer>, bool, bool,
                                                                 const std::vector<hw::Ident>&, bool, bool) const {
  const LayerType type = layer.params()->layer_type();
  switch (type) {
    case LayerType::InputData:
    case LayerType::Dequantizer:
    case LayerType::Quantizer: return program::new_record(device_.version());
    // Only the device and the layer are used; the sequence, pass flags and idents are ignored.
    case LayerType::StatefulRecurrent: return record_program_tnpr_layers(device_, layer);
    default:
      // The type is reported by its numeric enum value.
      throw std::runtime_error("Unsupported layer type on wisp: " +
                               std::to_string(static_cast<uint32_t>(type)) + ".");
  }
}

program::LearnRecordsPtr LayerRecorderImpl::record_learning_layer(const Layer&, bool) const {
  throw std::runtime_error("Learning not implemented on wisp.");
}

void LayerRecorderImpl::sync_learning_vars(std::shared_ptr<Layer>) const {
  throw std::runtime_error("Learning not implemented on wisp.");
}

}  // namespace wisp
}  // namespace lumeq
