// The model buffer reader: verification, parameters and variables.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "model/buffer_format.h"

namespace lumeq {
namespace serialization {

std::string dims_text(const std::vector<uint32_t>& dims) {
  std::string text;
  for (uint32_t dim : dims) {
    text += std::to_string(dim) + " ";
  }
  return text;
}

std::string_view current_variable_name(std::string_view stored) {
  if (stored == "threshold_fire") {
    return "threshold";
  }
  if (stored == "threshold_fire_step") {
    return "act_step";
  }
  return stored;
}

std::string shape_mismatch_text(const std::vector<uint32_t>& stored, const std::vector<uint32_t>& current) {
  return "Cannot load serialized tensor of shape ( " + dims_text(stored) + ") into a tensor of shape ( " +
         dims_text(current) + ")";
}

std::string truncated_tensor_text(const std::string& layer_name, const std::string& variable) {
  return layer_name + ": Truncated serialized tensor (" + variable + ")";
}

namespace {

// Winner-take-all groups are no longer supported: only the trivial grouping
// (group i for neuron i) can be dropped.
void check_trivial_wta_groups(const flatbuffers::Vector<uint8_t>& data) {
  const size_t count = data.size() / sizeof(int32_t);
  for (size_t i = 0; i < count; ++i) {
    uint32_t raw = 0;
    std::memcpy(&raw, data.data() + i * sizeof(int32_t), sizeof(raw));
    if (flatbuffers::EndianScalar(raw) != static_cast<uint32_t>(i)) {
      throw std::runtime_error("Cannot deserialize a model that uses the WTA.");
    }
  }
}

// The writer stores each variable once. A record that lists one tensor many
// times would have it copied and checked again for every entry, so repeated
// names are refused before anything is loaded. Entries sharing one stored
// string are ordered as equal by their address alone: comparing such a
// string with itself again and again would cost its length every time.
void check_distinct_names(const flatbuffers::Vector<flatbuffers::Offset<fb::TensorFlatBuffer>>& stored,
                          const std::string& layer_name) {
  std::vector<std::string_view> names;
  names.reserve(stored.size());
  for (const fb::TensorFlatBuffer* tensor : stored) {
    names.push_back(tensor->name()->string_view());
  }
  std::sort(names.begin(), names.end(),
            [](std::string_view a, std::string_view b) { return a.data() != b.data() && a < b; });
  const auto twice = std::adjacent_find(names.begin(), names.end(), [](std::string_view a, std::string_view b) {
    return a.data() == b.data() || a == b;
  });
  if (twice != names.end()) {
    throw std::invalid_argument(layer_name + ": Serialized tensor (" + std::string(*twice) +
                                ") is stored more than once");
  }
}

LearningType learning_type_from(double value) {
  // Truncates toward zero; values no int can hold are refused rather than
  // converted.
  if (!(value > static_cast<double>(INT32_MIN) - 1.0 && value < static_cast<double>(INT32_MAX) + 1.0)) {
    throw std::invalid_argument("Cannot deserialize learning type: invalid value.");
  }
  return static_cast<LearningType>(static_cast<int32_t>(value));
}

}  // namespace

const fb::Model* verified_model(const uint8_t* data, size_t size) {
  // The verifier itself only handles buffers below the format's limit.
  if (!data || size >= FLATBUFFERS_MAX_BUFFER_SIZE) {
    throw std::invalid_argument("Unable to parse model.");
  }
  flatbuffers::Verifier verifier(data, size);
  if (!fb::VerifyModelBuffer(verifier)) {
    throw std::invalid_argument("Unable to parse model.");
  }
  return fb::GetModel(data);
}

std::unique_ptr<LayerParams> deserialize_layer_params(const fb::LayerFlatBuffer& record) {
  const fb::LayerParams* params = record.params();
  if (!params) {
    throw std::invalid_argument("Cannot find serialized layer parameters.");
  }
  if (params->typed_params()) {
    return deserialize_typed_params(*params);
  }
  if (!params->dict()) {
    throw std::runtime_error("LayerParams not found.");
  }
  IntEntries entries;
  for (const fb::DictParamsEntry* entry : required(params->dict()->entries(), "entries")) {
    entries[entry->key()->str()] = entry->value();
  }
  const auto type = entries.find(kLayerTypeKey);
  if (type == entries.end()) {
    throw std::runtime_error("Layer type not found.");
  }
  const auto layer_type = static_cast<LayerType>(type->second);
  entries.erase(type);
  return LayerParams::create(layer_type, entries);
}

std::shared_ptr<LearningParams> older_learning_params(const fb::LayerFlatBuffer& record) {
  const fb::LayerParams* params = record.params();
  const fb::FullyConnectedParams* fully_connected =
      params ? params->typed_params_as_FullyConnectedParams() : nullptr;
  if (!fully_connected || !fully_connected->processing() || !fully_connected->processing()->learning()) {
    return nullptr;
  }
  return read_learning_params(fully_connected->processing()->learning());
}

std::shared_ptr<LearningParams> deserialize_learning_dict(const fb::DictParamsDouble& dict) {
  DoubleEntries entries;
  for (const fb::DictParamsDoubleEntry* entry : required(dict.entries(), "entries")) {
    entries[entry->key()->str()] = entry->value();
  }
  const auto type = entries.find(kLearningTypeKey);
  if (type == entries.end()) {
    throw std::runtime_error("Learning type not found.");
  }
  const LearningType learning_type = learning_type_from(type->second);
  entries.erase(type);
  return LearningParams::create(learning_type, entries);
}

void load_variables(Variables* variables, const fb::LayerFlatBuffer* record) {
  const std::string layer_name = required(record->name(), "name").str();
  const auto& stored_tensors = required(record->variables(), "variables");
  check_distinct_names(stored_tensors, layer_name);
  for (const fb::TensorFlatBuffer* stored : stored_tensors) {
    const std::string name(current_variable_name(stored->name()->string_view()));
    const auto& stored_dims = required(stored->shape(), "shape");
    const Shape shape(std::vector<uint32_t>(stored_dims.begin(), stored_dims.end()));
    const auto type_code = stored->type();
    if (!type_code.has_value()) {
      throw std::invalid_argument("Unable to parse model: missing field 'type'.");
    }
    const TensorType type = tensor_type_from_code(type_code.value());
    const auto& data = required(stored->data(), "data");
    const Dense::Layout layout = layout_from_code(stored->layout());

    if (name == "wta_groups") {
      check_trivial_wta_groups(data);
      continue;
    }

    const std::shared_ptr<const Dense> current = static_cast<const Variables&>(*variables).get(name);
    std::vector<uint32_t> expected = current->dimensions().to_vector();
    if (current->layout() != layout) {
      std::reverse(expected.begin(), expected.end());
    }
    if (expected != shape.to_vector()) {
      throw std::invalid_argument(shape_mismatch_text(shape.to_vector(), current->dimensions().to_vector()));
    }
    if (data.size() != current->buffer()->size()) {
      throw std::runtime_error(truncated_tensor_text(layer_name, name));
    }
    const auto* bytes = reinterpret_cast<const char*>(data.data());
    variables->set(name, Dense::copy(bytes, data.size(), type, shape, layout));
  }
}

}  // namespace serialization
}  // namespace lumeq
