// Compiling the model for learning and mapping it through a backend.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "device/device.h"
#include "mapping/check_sequence.h"
#include "mapping/mapping_status.h"
#include "model/backends.h"
#include "layers/fully_connected.h"
#include "model/layer_impl.h"
#include "model/learning_setup.h"
#include "model/model_impl.h"

namespace lumeq {
namespace {

// The caller's own code runs in a mapping only as the overrides of a
// MapConstraints subclass it hands to map.
bool runs_hooks(const std::shared_ptr<MapConstraints>& constraints) {
  return constraints && typeid(*constraints) != typeid(MapConstraints);
}

}  // namespace

void check_last_layer_can_be_compiled(const std::vector<std::shared_ptr<Layer>>& layers) {
  if (layers.empty()) {
    throw std::runtime_error("Cannot compile an empty model.");
  }
  if (layers.back()->params()->layer_type() != LayerType::FullyConnected) {
    throw std::invalid_argument("The last layer of the model is not trainable.");
  }
}

void ModelImpl::compile(const LearningParams& params) { compile_bounded(params, SetUpBound::inputs); }

void ModelImpl::compile_keeping_set_up(const LearningParams& params) {
  compile_bounded(params, SetUpBound::as_stored);
}

void compile_keeping_set_up(Model* model, const LearningParams& params) {
  dynamic_cast<ModelImpl&>(*model).compile_keeping_set_up(params);
}

void ModelImpl::compile_bounded(const LearningParams& params, SetUpBound bound) {
  refuse_while_mapping("compile");
  if (learning_) {
    throw std::runtime_error("Model was already compiled.");
  }
  check_last_layer_can_be_compiled(layers_);
  auto* layer = dynamic_cast<FullyConnected*>(layers_.back().get());
  if (!layer) {
    throw std::invalid_argument("The last layer of the model is not trainable.");
  }
  compile_layer(layer, params, bound);
  learning_ = LearningParams::clone(&params);
  layer->set_learning(learning_);
}

void ModelImpl::map(std::shared_ptr<Device> device, bool hw_only, std::shared_ptr<MapConstraints> constraints) {
  BackendType type = BackendType::Software;
  if (device) {
    if (constraints) {
      const HwVersion own = device->version();
      const HwVersion theirs = constraints->device()->version();
      if (own != theirs) {
        throw std::runtime_error("The device " + own.to_string() +
                                 " is not compatible with the map constraints from device " + theirs.to_string() +
                                 ".");
      }
    } else {
      constraints = std::make_shared<MapConstraints>(device);
    }
    type = hw_only ? BackendType::Hardware : BackendType::Hybrid;
  } else {
    if (constraints) {
      throw std::runtime_error("A software mapping is not compatible with map constraints.");
    }
    if (hw_only) {
      throw std::runtime_error("Cannot map on hardware only without device.");
    }
  }
  const MappingGate::Held held(*gate_, "map", runs_hooks(constraints));
  map_layers(constraints, type);
}

void ModelImpl::check_graph_ends() const {
  for (size_t i = 0; i < layers_.size(); ++i) {
    const Layer& layer = *layers_[i];
    const std::string& name = layer.get_name();
    const bool has_inbounds = !layer.inbound_layers().empty();
    if (i == 0 && has_inbounds) {
      MappingStatus::layer_error(layer, "The first layer " + name + " should be the input layer.").throw_exception();
    }
    if (i != 0 && !has_inbounds) {
      MappingStatus::layer_error(layer, "The input layer " + name + " should be the first layer.").throw_exception();
    }
    const bool last = i + 1 == layers_.size();
    const bool has_outbounds = !layer.outbound_layers().empty();
    if (last && has_outbounds) {
      MappingStatus::layer_error(layer, "The last layer '" + name + "' should be the output layer.")
          .throw_exception();
    }
    if (!last && !has_outbounds) {
      MappingStatus::layer_error(layer, "The output layer '" + name + "' should be the last layer.")
          .throw_exception();
    }
  }
}

void ModelImpl::map_layers(const std::shared_ptr<MapConstraints>& constraints, BackendType type) {
  const MappingGate::Held held(*gate_, "map");
  refuse_while_mapping("map");
  if (type != BackendType::Software) {
    if (!constraints) {
      throw std::runtime_error("Cannot map on hardware without map constraints.");
    }
    if (!is_ip_compatible(constraints->device()->version().get_ip_version())) {
      throw std::runtime_error("The IP version of the model and device must be identical.");
    }
  }
  check_graph_ends();
  const std::shared_ptr<Backend> backend = get_backend(type);
  std::vector<std::shared_ptr<Sequence>> previous;
  previous.swap(sequences_);
  const bool was_mapped = mapped_;
  mapped_ = false;

  std::vector<std::shared_ptr<Sequence>> mapped;
  const bool skip_input = !layers_.empty() && layers_.front()->params()->layer_type() == LayerType::InputData;
  std::vector<std::shared_ptr<Layer>> to_map(layers_.begin() + (skip_input ? 1 : 0), layers_.end());
  gate_->set_mapping(true);
  try {
    if (!to_map.empty()) {
      const MappingStatusGroup status = backend->map(&to_map, &mapped, constraints);
      if (status.failed) {
        status.throw_exception();
      }
      check_sequences(mapped, type);
      check_sequence_inputs(mapped);
    }
  } catch (...) {
    // The model was kept from changing, so its earlier sequences still fit it.
    if (gate_->refused()) {
      sequences_.swap(previous);
      mapped_ = was_mapped;
    }
    gate_->set_mapping(false);
    throw;
  }
  gate_->set_mapping(false);
  set_mapped(constraints, type, &mapped);
}

void ModelImpl::set_mapped(const std::shared_ptr<MapConstraints>& constraints, BackendType type,
                           std::vector<std::shared_ptr<Sequence>>* sequences) {
  // A plain copy: the hooks of a subclass stay with the caller's object.
  constraints_ = constraints ? std::make_shared<MapConstraints>(*constraints) : nullptr;
  backend_type_ = type;
  sequences_ = *sequences;
  reset_modified_flag();
  mapped_ = true;
}

const std::vector<std::shared_ptr<Sequence>>& ModelImpl::sequences() {
  // Two threads making the first inference of a fresh model would both map
  // it, each clearing the sequences the other is about to run. One maps;
  // the other waits and finds the model mapped. A variable set from another
  // thread waits likewise, or is refused while a mapping runs the caller's
  // hooks (see MappingGate). Nothing else of the model is safe to share
  // between threads.
  const MappingGate::Held held(*gate_, "map");
  // The mapping has put the sequences aside and makes the new ones only
  // when it ends: a hook reading them would find none.
  gate_->refuse_read("the sequences", "the mapping makes them when it ends.");
  if (needs_map_layers()) {
    const std::shared_ptr<MapConstraints> constraints = constraints_;
    map_layers(constraints, backend_type_);
  }
  return sequences_;
}

std::vector<std::shared_ptr<Sequence>> ModelImpl::sequences_to_run() {
  const MappingGate::Held held(*gate_, "map");
  return sequences();
}

bool ModelImpl::is_modified() const {
  if (modified_) {
    return true;
  }
  for (const auto& layer : layers_) {
    if (static_cast<const LayerImpl&>(*layer).is_modified()) {
      return true;
    }
  }
  return false;
}

void ModelImpl::reset_modified_flag() {
  modified_ = false;
  for (const auto& layer : layers_) {
    static_cast<LayerImpl&>(*layer).set_modified(false);
  }
}

}  // namespace lumeq
