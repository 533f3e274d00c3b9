/*
 * Routes a layer's recording to the first-generation recorder for its type and handles learning.
 * Learning covers the records of a learning dense layer and reading learned variables back from
 * the hardware into the layer's variables.
 */
#include "v1/layer_recorder_impl.h"

#include <stdexcept>
#include <string>

#include "device/device.h"
#include "model/layer.h"
#include "model/variables.h"
#include "v1/cnp_recording.h"
#include "v1/fnp_recording.h"
#include "v1/hrc_recording.h"
#include "v1/layer_routing.h"
#include "v1/learn_recording.h"

namespace lumeq {
namespace v1 {

// The second Layer and the trailing flag are not read. The InputConvolutional path also ignores
// next, the spike and mesh flags, nps and registers_only.
std::unique_ptr<program::Record> LayerRecorderImpl::record_layer(const Layer& layer, const Layer&,
                                                                 std::shared_ptr<Layer> next, bool ib_spikes,
                                                                 bool mesh_flag, const std::vector<hw::Ident>& nps,
                                                                 bool registers_only, bool) const {
  const LayerType type = layer.params()->layer_type();
  switch (type) {
    case LayerType::InputConvolutional:
      return record_program_hrc_layer(device_, layer);
    case LayerType::FullyConnected:
      return record_program_dense_layer(device_, layer, next, ib_spikes, mesh_flag, nps, registers_only);
    case LayerType::Convolutional:
      return record_program_conv_layer(device_, layer, next, ib_spikes, mesh_flag, nps, registers_only);
    case LayerType::SeparableConvolutional:
      return record_program_sep_conv_layer(device_, layer, next, ib_spikes, mesh_flag, nps, registers_only);
    default:
      // The message carries the numeric LayerType value.
      throw std::runtime_error("Unsupported layer type: " + std::to_string(static_cast<int>(type)) + ".");
  }
}

program::LearnRecordsPtr LayerRecorderImpl::record_learning_layer(const Layer& layer, bool ib_spikes) const {
  return record_program_learning_dense_layer(device_, layer, ib_spikes);
}

void LayerRecorderImpl::sync_learning_vars(std::shared_ptr<Layer> layer) const {
  // Throws std::bad_cast if the layer's variables are not a VariablesImpl.
  auto& variables = dynamic_cast<VariablesImpl&>(layer->variables());
  const LayerRouting routing = routing_of(*layer);
  // Only the first component is consulted; at(0) throws std::out_of_range for a routing without
  // components.
  const hw::Component& component = routing.components.at(0);
  HardwareDevice* hardware = device_.hardware();
  // This check comes after the routing lookup, so routing errors are raised before a missing
  // device is reported.
  if (hardware == nullptr) {
    throw std::runtime_error("An actual hardware device is required.");
  }
  // The flag is true only when the first component is an FNP3.
  fnp_update_learn_vars(hardware, &variables, component.type == hw::Type::FNP3);
}

}  // namespace v1
}  // namespace lumeq
