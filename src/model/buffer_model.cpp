// The model buffer of a whole model: Model::to_buffer and Model::from_buffer.
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "model/buffer_format.h"
#include "model/layer_impl.h"
#include "model/learning_setup.h"
#include "model/model_impl.h"
#include "model/serialization.h"

namespace lumeq {
namespace serialization {
namespace {

// Tables are read in place, so their 8-byte scalars need an aligned buffer:
// an unaligned one is read from an aligned copy.
const uint8_t* aligned_bytes(const char* data, size_t size, std::vector<uint64_t>* copy) {
  if (reinterpret_cast<uintptr_t>(data) % alignof(uint64_t) == 0) {
    return reinterpret_cast<const uint8_t*>(data);
  }
  copy->resize(size / sizeof(uint64_t) + 1);
  std::memcpy(copy->data(), data, size);
  return reinterpret_cast<const uint8_t*>(copy->data());
}

// The model's layer named `name`; refused like Model::get_layer when there
// is none. The name is looked up where it is stored, without a copy.
std::shared_ptr<Layer> stored_layer_named(const flatbuffers::String& name, ModelImpl* model,
                                          DeclarationBounds* bounds) {
  bounds->charge_names(name.size());
  const size_t position = model->position_of(name.string_view());
  return position == LayerNameIndex::npos ? model->get_layer(name.str()) : model->get_layers()[position];
}

// Creates the layer of a stored record and adds it after its inbound layers.
std::shared_ptr<Layer> add_layer(const fb::LayerFlatBuffer& record, ModelImpl* model, DeclarationBounds* bounds) {
  const flatbuffers::String& stored_name = required(record.name(), "name");
  bounds->charge_layer(record);
  bounds->charge_names(stored_name.size());
  const std::unique_ptr<LayerParams> params = deserialize_layer_params(record, bounds);
  std::shared_ptr<Layer> layer;
  {
    // Some layers declare their variables when they are constructed.
    const VariablesImpl::ScopedDeclareCheck constructing(bounds->check_for(record));
    layer = Layer::create(params.get(), stored_name.str());
  }
  bounds->arm(layer, record);
  std::vector<std::shared_ptr<Layer>> inbounds;
  if (record.inbounds()) {
    // The layer refuses more inbound layers than it takes whatever they
    // are: one more than that is enough for add to refuse the count, and a
    // record may list millions.
    const auto* impl = dynamic_cast<const LayerImpl*>(layer.get());
    const size_t max_read = impl ? impl->max_inbounds() : static_cast<size_t>(-1);
    for (const flatbuffers::String* inbound : *record.inbounds()) {
      if (inbounds.size() > max_read) {
        break;
      }
      inbounds.push_back(stored_layer_named(*inbound, model, bounds));
    }
  }
  model->add(layer, inbounds);
  return layer;
}

// A layer compiled for learning keeps its learning variables when the model
// drops its learning parameters (a layer added or removed after compiling),
// so a buffer can store them on a layer that no stored learning parameters
// compile: such a layer declares the ones it stores, to be loaded as stored.
void declare_kept_learning_variables(Layer* layer, const fb::LayerFlatBuffer& record) {
  for (const fb::TensorFlatBuffer* stored : required(record.variables(), "variables")) {
    declare_kept_learning_variable(layer, required(stored->name(), "name").string_view());
  }
}

// The stored learning parameters: a last layer that stores its set-up
// keeps it, as the model that wrote it did. Earlier builds compiled a layer
// again whatever its inputs, so that set-up may ask more connections of a
// neuron than it has inputs.
void compile_stored(const fb::Model& stored, const std::shared_ptr<LearningParams>& older_learning,
                    ModelImpl* model, DeclarationBounds* bounds) {
  if (older_learning) {
    model->compile_keeping_set_up(*older_learning);
  } else if (stored.learning()) {
    model->compile_keeping_set_up(*deserialize_learning_dict(*stored.learning(), bounds));
  }
}

}  // namespace

std::vector<uint8_t> serialize_model(const Model& model) {
  return serialize_layers(model.get_layers(), model.learning());
}

std::unique_ptr<Model> deserialize_model(const char* data, size_t size) {
  std::vector<uint64_t> copy;
  const fb::Model* stored = verified_model(data ? aligned_bytes(data, size, &copy) : nullptr, size);
  check_version(*stored);
  if (!stored->layers()) {
    throw std::invalid_argument("Unable to parse any layer in the serialized model.");
  }
  // Declared before the model, so that it outlives the model's layers.
  DeclarationBounds bounds(size);
  auto model = std::make_unique<ModelImpl>();
  std::shared_ptr<LearningParams> older_learning;
  for (const fb::LayerFlatBuffer* record : *stored->layers()) {
    declare_kept_learning_variables(add_layer(*record, model.get(), &bounds).get(), *record);
    // Only the last layer's older learning parameters count.
    older_learning = older_learning_params(*record);
  }
  // Compiling creates the learning variables a layer does not store yet,
  // which the stored ones fill.
  compile_stored(*stored, older_learning, model.get(), &bounds);
  for (const fb::LayerFlatBuffer* record : *stored->layers()) {
    const std::shared_ptr<Layer> layer = stored_layer_named(required(record->name(), "name"), model.get(), &bounds);
    load_variables(&layer->variables(), record, &bounds);
  }
  return model;
}

}  // namespace serialization

std::unique_ptr<Model> Model::from_buffer(const char* data, size_t size) {
  return serialization::deserialize_model(data, size);
}

}  // namespace lumeq
