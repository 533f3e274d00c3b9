// The pieces of the model buffer writer and reader, over the generated
// schema code (build tree: schemas/model_generated.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <flatbuffers/flatbuffers.h>

#include "model/dense.h"
#include "model/layer.h"
#include "model/layer_params.h"
#include "model/variables.h"
#include "schemas/model_generated.h"

namespace lumeq {
namespace serialization {

using IntEntries = std::map<std::string, int>;
using DoubleEntries = std::map<std::string, double>;

// Reserved dictionary key holding the layer type (the learning type's is
// kLearningTypeKey, beside the learning parameters).
extern const char* const kLayerTypeKey;

// Stored tensor type codes (they differ from the TensorType values) and
// layout codes (0 column-major, 1 row-major).
uint8_t tensor_type_code(TensorType type);
TensorType tensor_type_from_code(uint8_t code);
int8_t layout_code(Dense::Layout layout);
Dense::Layout layout_from_code(int8_t code);

// ---- Writer ----------------------------------------------------------------

flatbuffers::Offset<fb::TensorFlatBuffer> serialize_tensor(const std::string& name, const Dense& tensor,
                                                           flatbuffers::FlatBufferBuilder* builder);
flatbuffers::Offset<fb::LayerParams> serialize_layer_params(const LayerParams& params,
                                                            flatbuffers::FlatBufferBuilder* builder);
flatbuffers::Offset<fb::DictParamsDouble> serialize_learning_params(const LearningParams& learning,
                                                                    flatbuffers::FlatBufferBuilder* builder);
flatbuffers::Offset<fb::LayerFlatBuffer> serialize_layer(const Layer& layer,
                                                         flatbuffers::FlatBufferBuilder* builder);

// ---- Reader ----------------------------------------------------------------

// The verified root table, or std::invalid_argument "Unable to parse model.".
// `data` must be aligned on 8 bytes.
const fb::Model* verified_model(const uint8_t* data, size_t size);

// The limits the verifier checks a buffer of `size` bytes under: its own,
// except that a larger buffer may hold one table per 8 bytes.
flatbuffers::Verifier::Options verifier_options(size_t size);

// The refusal text of a buffer whose content `what` exceeds its size.
std::string exceeds_buffer_text(const char* what, size_t size);

// Refuses, with std::invalid_argument, a buffer whose layer records list
// together more inbound names, variables or parameter entries than a
// buffer of `size` bytes holds as lists of their own. FlatBuffers lets many
// records point at one list, and its verifier walks such a list once for
// every record pointing at it, so this runs first: it reads, unverified,
// each record's list lengths only, checking every read against the
// buffer's end; what lies outside it counts as absent, for the verifier to
// refuse.
void check_listed_lengths(const uint8_t* data, size_t size);

// Refuses a model written by a library newer than this one.
void check_version(const fb::Model& model);

// The required field `field` of a table: throws std::invalid_argument naming
// it when absent.
template <typename T>
const T& required(const T* value, const char* field) {
  if (!value) {
    throw std::invalid_argument(std::string("Unable to parse model: missing field '") + field + "'.");
  }
  return *value;
}

class DeclarationBounds;

// A layer's parameters from its stored record, in either layout; the bytes
// of the dictionary's keys are charged to `bounds`, when given, before any
// is copied.
std::unique_ptr<LayerParams> deserialize_layer_params(const fb::LayerFlatBuffer& record,
                                                      DeclarationBounds* bounds = nullptr);
// The learning parameters stored in an older fully connected layer; null
// when the layer holds none.
std::shared_ptr<LearningParams> older_learning_params(const fb::LayerFlatBuffer& record);
// The model's learning dictionary as parameters, charged like the above.
std::shared_ptr<LearningParams> deserialize_learning_dict(const fb::DictParamsDouble& dict,
                                                          DeclarationBounds* bounds = nullptr);

void load_variables(Variables* variables, const fb::LayerFlatBuffer* record);
// The same, charging the stored names it handles against `bounds`, and
// checking data that records of one read share for the first only.
void load_variables(Variables* variables, const fb::LayerFlatBuffer* record, DeclarationBounds* bounds);

// Older variable names and the names they are loaded as; other names as
// they are. A view, so that stored names are compared without a copy.
std::string_view current_variable_name(std::string_view stored);
// The refusals of load_variables, shared with the declaration bounds.
std::string shape_mismatch_text(const std::vector<uint32_t>& stored, const std::vector<uint32_t>& current);
std::string truncated_tensor_text(const std::string& layer_name, const std::string& variable);
// A stored name as message text: control bytes and bytes that are no UTF-8
// as \xHH, so that a name holding a NUL is not cut there and any name
// reaches Python as text.
std::string printable_name(std::string_view name);

// Keeps a model read from a buffer bounded by that buffer. Layers are built
// from stored parameters, which can declare gigabytes of variables that the
// buffer does not hold, or point many layers at one stored table, so every
// variable is checked before it is allocated: one that the layer's record
// stores must have the stored element and byte counts (refused with the
// messages of load_variables), and all of them, stored or not, share a
// budget of a few times the buffer's size. So do the bytes of the stored
// names and keys the reader handles (looks up, compares, copies):
// FlatBuffers lets one stored string be named many times, or names overlap
// inside one string, so what the names cost is not bounded by the buffer
// either. A layer takes up to 7 KiB in memory whatever its record: one made
// from a record that stores all its own parts (name, variables vector,
// inbounds list, parameter table, dictionary and entry list), as every
// record of the writer does, is paid for by the bytes of that record; one
// whose record shares any of them with an earlier record is charged to the
// budget. Layers are disarmed when the bounds go out of scope.
class DeclarationBounds {
 public:
  explicit DeclarationBounds(size_t buffer_size);
  ~DeclarationBounds();
  DeclarationBounds(const DeclarationBounds&) = delete;
  DeclarationBounds& operator=(const DeclarationBounds&) = delete;

  // The check of what the layer of `record` declares; `record` must
  // outlive the bounds.
  VariablesImpl::DeclareCheck check_for(const fb::LayerFlatBuffer& record);
  // Checks what `layer` declares, from now on, against `record`.
  void arm(const std::shared_ptr<Layer>& layer, const fb::LayerFlatBuffer& record);
  // Charge `bytes` of stored names or of dictionary keys, or the layer
  // about to be made from `record`; std::invalid_argument when they do not
  // fit what is left.
  void charge_names(uint64_t bytes);
  void charge_keys(uint64_t bytes);
  void charge_layer(const fb::LayerFlatBuffer& record);
  // True the first time it is asked about the stored vector `data`: data
  // that many records list is walked for the first of them only.
  bool first_walk(const void* data);

 private:
  void check(const fb::LayerFlatBuffer& record, const std::string& name, TensorType type, const Shape& shape);
  const fb::TensorFlatBuffer* stored_tensor(const fb::LayerFlatBuffer& record, const std::string& name);
  void spend(uint64_t bytes, const char* what);
  [[noreturn]] void refuse(const char* what) const;
  // Charges `bytes` for the variable against the budget; false, charging
  // nothing, when they do not fit.
  bool charge(const fb::LayerFlatBuffer& record, const std::string& name, uint64_t bytes);

  size_t buffer_size_;
  uint64_t budget_left_;
  // Bytes charged so far per layer record and variable name.
  std::map<std::pair<const fb::LayerFlatBuffer*, std::string>, uint64_t> charged_;
  // The parts of the records whose layers were made so far, and how many of
  // those records stored all their own.
  std::unordered_set<const void*> record_parts_;
  uint64_t own_records_ = 0;
  std::unordered_set<const void*> walked_;
  std::vector<std::weak_ptr<Layer>> armed_;
};

// ---- Older typed layout --------------------------------------------------
// Each converter adds its keys to `entries` unless already present.

void read_input_params(const fb::InputLayerParams* table, IntEntries* entries);
void read_kernel_params(const fb::ConvolutionKernelParams* table, IntEntries* entries);
// An absent table gives strides of 1.
void read_stride_params(const fb::StrideParams* table, IntEntries* entries);
void read_pooling_params(const fb::PoolingParams* table, IntEntries* entries);
void read_activations_params(const fb::ActivationsParams* table, IntEntries* entries);

std::unique_ptr<LayerParams> deserialize_input_data(const fb::InputDataParams* table);
// The parameters of an older typed table, by its union tag.
std::unique_ptr<LayerParams> deserialize_typed_params(const fb::LayerParams& params);

// Null unless the table selects the unsupervised rule.
std::shared_ptr<LearningParams> read_learning_params(const fb::LearningParams* table);
std::shared_ptr<LearningParams> deserialize_learning_params(const fb::LearningParams* table);

}  // namespace serialization
}  // namespace lumeq
