// The model buffer reader: verification, parameters and variables.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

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

namespace {

// The length of the UTF-8 sequence starting name[at], or 0 when the bytes
// there form none (a stray continuation byte, a cut sequence).
size_t utf8_length(std::string_view name, size_t at) {
  const auto lead = static_cast<unsigned char>(name[at]);
  const size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                        : lead >= 0xf0 && lead <= 0xf4                                   ? 4
                                                                                         : 0;
  if (length == 0 || at + length > name.size()) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(name[at + i]) & 0xc0) != 0x80) {
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string printable_name(std::string_view name) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(name.size());
  for (size_t at = 0; at < name.size();) {
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte >= 0x20 && byte < 0x7f) {
      text += name[at++];
      continue;
    }
    if (const size_t length = byte >= 0x80 ? utf8_length(name, at) : 0) {
      text.append(name.substr(at, length));
      at += length;
      continue;
    }
    text += "\\x";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
    ++at;
  }
  return text;
}

std::string exceeds_buffer_text(const char* what, size_t size) {
  return std::string(what) + " exceed what a model buffer of " + std::to_string(size) + " bytes can hold";
}

std::string truncated_tensor_text(const std::string& layer_name, const std::string& variable) {
  return layer_name + ": Truncated serialized tensor (" + variable + ")";
}

namespace {

// Winner-take-all groups are no longer supported: only the trivial grouping
// (group i for neuron i) can be dropped. The walk stops at the first group
// out of place, and a read goes no further than that. Two vectors that pass
// never share more than a length word: one starting inside another's groups
// would count j bytes and begin with group j + 1, not 0. So walking each
// stored vector once walks at most the buffer's bytes, however many records
// list it.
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

[[noreturn]] void refuse_repeated(std::string_view name, const std::string& layer_name) {
  throw std::invalid_argument(layer_name + ": Serialized tensor (" + printable_name(name) +
                              ") is stored more than once");
}

// The writer stores each variable once. A record that lists one tensor many
// times would have it copied and checked again for every entry, so repeated
// names are refused before anything is loaded. An entry naming a stored
// string listed already is found by its address alone. Names stored apart
// are then told apart by a hash of each, computed once: names may overlap
// inside one stored string, so that many long names are equal without
// sharing an address, and a sort comparing them would pay their length at
// every comparison. Their bytes are charged to `bounds` first.
void check_distinct_names(const flatbuffers::Vector<flatbuffers::Offset<fb::TensorFlatBuffer>>& stored,
                          const std::string& layer_name, DeclarationBounds* bounds) {
  std::vector<std::string_view> names;
  names.reserve(stored.size());
  for (const fb::TensorFlatBuffer* tensor : stored) {
    names.push_back(required(tensor->name(), "name").string_view());
  }
  std::sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) { return a.data() < b.data(); });
  const auto same_string = std::adjacent_find(
      names.begin(), names.end(), [](std::string_view a, std::string_view b) { return a.data() == b.data(); });
  if (same_string != names.end()) {
    refuse_repeated(*same_string, layer_name);
  }
  if (bounds) {
    uint64_t bytes = 0;
    for (std::string_view name : names) {
      bytes += name.size();
    }
    bounds->charge_names(bytes);
  }
  std::vector<std::pair<size_t, std::string_view>> hashed;
  hashed.reserve(names.size());
  for (std::string_view name : names) {
    hashed.emplace_back(std::hash<std::string_view>()(name), name);
  }
  std::sort(hashed.begin(), hashed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Only names of equal hash are compared in full: a repeated name shows
  // beside its twin at once; names that differ but share a hash are sorted.
  for (auto run = hashed.begin(); run != hashed.end();) {
    const auto run_end = std::find_if(run, hashed.end(), [&](const auto& h) { return h.first != run->first; });
    if (run_end - run == 1) {
      run = run_end;
      continue;
    }
    std::vector<std::string_view> equal_hash;
    for (auto it = run; it != run_end; ++it) {
      equal_hash.push_back(it->second);
    }
    auto twice = std::adjacent_find(equal_hash.begin(), equal_hash.end());
    if (twice == equal_hash.end() && equal_hash.size() > 2) {
      std::sort(equal_hash.begin(), equal_hash.end());
      twice = std::adjacent_find(equal_hash.begin(), equal_hash.end());
    }
    if (twice != equal_hash.end()) {
      refuse_repeated(*twice, layer_name);
    }
    run = run_end;
  }
}

// The entries of a stored dictionary, a later entry of a key replacing an
// earlier one. The writer stores each key once, but a vector may list one
// entry table, or many entries of one key string, any number of times:
// entries of one key string are told apart by its address alone, and only
// the last of them is read, so that a long key is not copied for each. Keys
// stored apart are copied and compared in full, and may overlap inside one
// string, so their bytes are charged to `bounds` first.
template <typename Entry>
auto read_entries(const flatbuffers::Vector<flatbuffers::Offset<Entry>>& stored, DeclarationBounds* bounds) {
  std::unordered_map<const flatbuffers::String*, uint32_t> last_of_key;
  for (uint32_t i = 0; i < stored.size(); ++i) {
    last_of_key[&required(stored.Get(i)->key(), "key")] = i;
  }
  std::vector<uint32_t> read;
  read.reserve(last_of_key.size());
  uint64_t key_bytes = 0;
  for (const auto& [key, position] : last_of_key) {
    read.push_back(position);
    key_bytes += key->size();
  }
  if (bounds) {
    bounds->charge_keys(key_bytes);
  }
  std::sort(read.begin(), read.end());
  std::map<std::string, decltype(stored.Get(0)->value())> entries;
  for (uint32_t position : read) {
    const Entry* entry = stored.Get(position);
    entries[entry->key()->str()] = entry->value();
  }
  return entries;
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
  check_listed_lengths(data, size);
  flatbuffers::Verifier verifier(data, size, verifier_options(size));
  if (!fb::VerifyModelBuffer(verifier)) {
    throw std::invalid_argument("Unable to parse model.");
  }
  return fb::GetModel(data);
}

std::unique_ptr<LayerParams> deserialize_layer_params(const fb::LayerFlatBuffer& record, DeclarationBounds* bounds) {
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
  IntEntries entries = read_entries(required(params->dict()->entries(), "entries"), bounds);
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

std::shared_ptr<LearningParams> deserialize_learning_dict(const fb::DictParamsDouble& dict,
                                                          DeclarationBounds* bounds) {
  DoubleEntries entries = read_entries(required(dict.entries(), "entries"), bounds);
  const auto type = entries.find(kLearningTypeKey);
  if (type == entries.end()) {
    throw std::runtime_error("Learning type not found.");
  }
  const LearningType learning_type = learning_type_from(type->second);
  entries.erase(type);
  return LearningParams::create(learning_type, entries);
}

void load_variables(Variables* variables, const fb::LayerFlatBuffer* record) {
  load_variables(variables, record, nullptr);
}

void load_variables(Variables* variables, const fb::LayerFlatBuffer* record, DeclarationBounds* bounds) {
  const std::string layer_name = required(record->name(), "name").str();
  const auto& stored_tensors = required(record->variables(), "variables");
  check_distinct_names(stored_tensors, layer_name, bounds);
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
      if (!bounds || bounds->first_walk(&data)) {
        check_trivial_wta_groups(data);
      }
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
