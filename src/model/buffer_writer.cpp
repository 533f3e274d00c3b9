// The model buffer writer.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "model/buffer_format.h"
#include "model/serialization.h"
#include "model/version.h"

namespace lumeq {
namespace serialization {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Room kept for the fixed-size tables, vtables and padding written between
// two size checks.
constexpr uint64_t kSizeSlack = 4096;

// Refuses to grow the buffer by `payload` bytes when that could bring it to
// the format's limit: past it the builder's own offsets would wrap.
void check_room(const FlatBufferBuilder& builder, uint64_t payload) {
  if (builder.GetSize() + payload + kSizeSlack >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    throw std::runtime_error("Cannot save the model: its buffer would exceed the 2 GiB limit of the model format.");
  }
}

Offset<flatbuffers::String> create_string(const std::string& text, FlatBufferBuilder* builder) {
  check_room(*builder, text.size());
  return builder->CreateString(text);
}

template <typename T>
Offset<flatbuffers::Vector<T>> create_vector(const T* items, size_t count, FlatBufferBuilder* builder) {
  check_room(*builder, static_cast<uint64_t>(count) * sizeof(T));
  return builder->CreateVector(items, count);
}

template <typename T>
Offset<flatbuffers::Vector<T>> create_vector(const std::vector<T>& items, FlatBufferBuilder* builder) {
  return create_vector(items.data(), items.size(), builder);
}

// Key order of sorted tables: bytes compared as unsigned over the shorter
// length, then the shorter key first.
bool byte_wise_less(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  const int order = common ? std::memcmp(a.data(), b.data(), common) : 0;
  return order < 0 || (order == 0 && a.size() < b.size());
}

template <typename T>
struct Keyed {
  std::string key;
  Offset<T> table;
};

// Writes the tables sorted by key; equal keys keep their order.
template <typename T>
Offset<flatbuffers::Vector<Offset<T>>> create_sorted_vector(std::vector<Keyed<T>>* items,
                                                           FlatBufferBuilder* builder) {
  std::stable_sort(items->begin(), items->end(),
                   [](const Keyed<T>& a, const Keyed<T>& b) { return byte_wise_less(a.key, b.key); });
  std::vector<Offset<T>> tables;
  tables.reserve(items->size());
  for (const auto& item : *items) {
    tables.push_back(item.table);
  }
  return create_vector(tables, builder);
}

Keyed<fb::DictParamsEntry> dict_entry(const std::string& key, int value, FlatBufferBuilder* builder) {
  return {key, fb::CreateDictParamsEntry(*builder, create_string(key, builder), value)};
}

Keyed<fb::DictParamsDoubleEntry> dict_entry(const std::string& key, double value, FlatBufferBuilder* builder) {
  return {key, fb::CreateDictParamsDoubleEntry(*builder, create_string(key, builder), value)};
}

// The entries of a parameter dictionary plus its reserved type entry,
// sorted by key.
template <typename Params, typename Value>
auto dict_entries(const Params& params, const char* type_key, Value type_value, FlatBufferBuilder* builder) {
  std::vector<decltype(dict_entry(type_key, type_value, builder))> entries;
  for (const auto& key : params.keys()) {
    entries.push_back(dict_entry(key, static_cast<Value>(params.get(key)), builder));
  }
  entries.push_back(dict_entry(type_key, type_value, builder));
  return create_sorted_vector(&entries, builder);
}

// Inbound layers are stored by their names, and the reader names a layer
// stored without a name as the model names an unnamed layer: layers renamed
// to an empty name, or to the name of another layer, would be read back as
// another model, or not at all. Checked before anything is written.
void check_names(const std::vector<std::shared_ptr<Layer>>& layers) {
  std::unordered_set<std::string> names;
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string name = layers[i]->get_name();
    if (name.empty()) {
      throw std::runtime_error("Cannot save a model whose layer " + std::to_string(i) + " has an empty name.");
    }
    if (!names.insert(std::move(name)).second) {
      throw std::runtime_error("Cannot save a model with multiple layers of the same name: " +
                               printable_name(layers[i]->get_name()) + ".");
    }
  }
}

}  // namespace

Offset<fb::TensorFlatBuffer> serialize_tensor(const std::string& name, const Dense& tensor,
                                              FlatBufferBuilder* builder) {
  const auto name_offset = create_string(name, builder);
  const auto shape = create_vector(tensor.dimensions().to_vector(), builder);
  const Tensor::Buffer& storage = *tensor.buffer();
  const auto data = create_vector(reinterpret_cast<const uint8_t*>(storage.data()), storage.size(), builder);
  const uint8_t type = tensor_type_code(tensor.type());
  const int8_t layout = layout_code(tensor.layout());

  fb::TensorFlatBufferBuilder table(*builder);
  table.add_name(name_offset);
  table.add_shape(shape);
  table.add_data(data);
  table.add_type(type);  // no default: stored even when 0
  table.add_layout(layout);
  return table.Finish();
}

Offset<fb::LayerParams> serialize_layer_params(const LayerParams& params, FlatBufferBuilder* builder) {
  const auto entries =
      dict_entries(params, kLayerTypeKey, static_cast<int>(params.layer_type()), builder);
  const auto dict = fb::CreateDictParams(*builder, entries);
  fb::LayerParamsBuilder table(*builder);
  table.add_dict(dict);
  return table.Finish();
}

Offset<fb::DictParamsDouble> serialize_learning_params(const LearningParams& learning,
                                                       FlatBufferBuilder* builder) {
  const auto entries =
      dict_entries(learning, kLearningTypeKey, static_cast<double>(learning.learning_type()), builder);
  return fb::CreateDictParamsDouble(*builder, entries);
}

Offset<fb::LayerFlatBuffer> serialize_layer(const Layer& layer, FlatBufferBuilder* builder) {
  const auto name = create_string(layer.get_name(), builder);

  const Variables& variables = layer.variables();
  std::vector<Keyed<fb::TensorFlatBuffer>> tensors;
  for (const auto& variable : variables.names()) {
    tensors.push_back({variable, serialize_tensor(variable, *variables.get(variable), builder)});
  }
  const auto variable_tables = create_sorted_vector(&tensors, builder);

  const auto params = serialize_layer_params(*layer.params(), builder);

  std::vector<Offset<flatbuffers::String>> inbound_names;
  for (const auto& inbound : layer.inbound_layers()) {
    inbound_names.push_back(create_string(inbound->get_name(), builder));
  }
  const auto inbounds = create_vector(inbound_names, builder);

  fb::LayerFlatBufferBuilder table(*builder);
  table.add_name(name);
  table.add_variables(variable_tables);
  table.add_params(params);
  table.add_inbounds(inbounds);
  return table.Finish();
}

std::vector<uint8_t> serialize_layers(const std::vector<std::shared_ptr<Layer>>& layers,
                                      const LearningParams* learning) {
  if (layers.empty()) {
    throw std::runtime_error("Cannot save an empty model.");
  }
  check_names(layers);
  FlatBufferBuilder builder(1024);
  std::vector<Offset<fb::LayerFlatBuffer>> layer_tables;
  layer_tables.reserve(layers.size());
  for (const auto& layer : layers) {
    layer_tables.push_back(serialize_layer(*layer, &builder));
  }
  Offset<fb::DictParamsDouble> learning_table;
  if (learning) {
    learning_table = serialize_learning_params(*learning, &builder);
  }
  const auto layer_vector = create_vector(layer_tables, &builder);
  const auto version_text = create_string(version(), &builder);

  fb::ModelBuilder model(builder);
  model.add_layers(layer_vector);
  if (learning) {
    model.add_learning(learning_table);
  }
  model.add_version(version_text);
  builder.Finish(model.Finish());
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace serialization
}  // namespace lumeq
