// Bounds on what the layers of a model being read may allocate.
#include <algorithm>
#include <stdexcept>

#include "model/buffer_format.h"
#include "model/layer_impl.h"

namespace lumeq {
namespace serialization {
namespace {

// Every variable the layers of a buffer declare, stored or not, may take
// this many times the buffer's size in all, plus a fixed allowance for tiny
// buffers. A buffer can point many layers at one stored parameter table and
// one stored variables vector, so what the records store does not bound
// what the layers fill.
constexpr uint64_t kBudgetPerBufferByte = 4;
constexpr uint64_t kBudgetAllowance = uint64_t{1} << 20;
// A little above what the heaviest layer takes at the peak of a read when
// its parameters are the smallest its type accepts: a StatefulRecurrent of
// one channel, 6.9 KB with its parameters, links, variable records and
// what the reader and the model keep for it, beside its variables' bytes
// (a Conv2D takes 5.0 KB, a Dequantizer 1.3 KB). A record of a few dozen
// bytes that shares its parameter dictionary makes a layer of this size.
constexpr uint64_t kLayerBytes = 7 << 10;
// Fewer bytes than any record of the writer takes with its own parts: its
// place in the layer list (4), its table (20), its name (8 at least, length
// and end byte padded), an empty variables vector (4), the parameter table
// (8), the dictionary (8), its entries vector (8) holding at least the layer
// type entry (8) and that entry's key "layer_type" (16), and the inbounds
// vector (4), 88 bytes in all. A buffer of S bytes thus holds at most S / 88
// such records, while the bound leaves room for records the writer laid out
// otherwise. Parts may overlap without sharing an address, so this count,
// not the records' bytes, bounds their layers: S / 64 layers of up to
// kLayerBytes each.
constexpr uint64_t kLeastOwnRecordBytes = 64;

}  // namespace

// Records may share one long variables vector, so every name looked at is
// charged with the bytes a comparison may read (and one for the look): a
// search per declared variable would otherwise cost that vector's length
// for every layer pointing at it.
const fb::TensorFlatBuffer* DeclarationBounds::stored_tensor(const fb::LayerFlatBuffer& record,
                                                             const std::string& name) {
  for (const fb::TensorFlatBuffer* stored : required(record.variables(), "variables")) {
    const std::string_view stored_name = stored->name()->string_view();
    charge_names(std::min(stored_name.size(), name.size()) + 1);
    if (current_variable_name(stored_name) == name) {
      return stored;
    }
  }
  return nullptr;
}

DeclarationBounds::DeclarationBounds(size_t buffer_size)
    : buffer_size_(buffer_size), budget_left_(kBudgetPerBufferByte * buffer_size + kBudgetAllowance) {}

DeclarationBounds::~DeclarationBounds() {
  for (const auto& weak : armed_) {
    if (const auto layer = std::dynamic_pointer_cast<LayerImpl>(weak.lock())) {
      layer->variables_impl().set_declare_check({});
    }
  }
}

void DeclarationBounds::arm(const std::shared_ptr<Layer>& layer, const fb::LayerFlatBuffer& record) {
  const auto impl = std::dynamic_pointer_cast<LayerImpl>(layer);
  if (!impl) {
    return;  // Model::add refuses it before building anything.
  }
  impl->variables_impl().set_declare_check(check_for(record));
  armed_.push_back(layer);
}

VariablesImpl::DeclareCheck DeclarationBounds::check_for(const fb::LayerFlatBuffer& record) {
  return [this, &record](const std::string& name, TensorType type, const Shape& shape) {
    check(record, name, type, shape);
  };
}

void DeclarationBounds::check(const fb::LayerFlatBuffer& record, const std::string& name, TensorType type,
                              const Shape& shape) {
  const uint64_t bytes = shape.num_elements() * bytes_per_element(type);
  const fb::TensorFlatBuffer* stored = stored_tensor(record, name);
  if (stored) {
    const auto& stored_dims = required(stored->shape(), "shape");
    const Shape stored_shape(std::vector<uint32_t>(stored_dims.begin(), stored_dims.end()));
    if (stored_shape.num_elements() != shape.num_elements()) {
      throw std::invalid_argument(shape_mismatch_text(stored_shape.to_vector(), shape.to_vector()));
    }
    if (required(stored->data(), "data").size() != bytes) {
      throw std::runtime_error(truncated_tensor_text(required(record.name(), "name").str(), name));
    }
  }
  if (!charge(record, name, bytes)) {
    const std::string layer_name = required(record.name(), "name").str();
    throw std::invalid_argument(
        layer_name + (stored ? ": Variables exceed what a model buffer of " + std::to_string(buffer_size_) +
                                   " bytes can fill (" + name + " of " + std::to_string(bytes) + " bytes)"
                             : ": Missing serialized tensor (" + name + ") of " + std::to_string(bytes) + " bytes"));
  }
}

void DeclarationBounds::charge_names(uint64_t bytes) { spend(bytes, "Layer and variable names"); }

void DeclarationBounds::charge_keys(uint64_t bytes) { spend(bytes, "Parameter names"); }

void DeclarationBounds::charge_layer(const fb::LayerFlatBuffer& record) {
  // Every part a layer is made from, down to the parameter dictionary's
  // entry list: a record that points at another's dictionary through a
  // table of its own makes as large a layer from a few bytes. Each part is
  // entered even when an earlier one was found shared; absent parts are
  // refused later, or (inbounds, older typed parameters) no part at all.
  const fb::LayerParams* params = record.params();
  const fb::DictParams* dict = params ? params->dict() : nullptr;
  const void* parts[] = {record.name(),
                         record.variables(),
                         record.inbounds(),
                         params,
                         params ? params->typed_params() : nullptr,
                         dict,
                         dict ? dict->entries() : nullptr};
  bool own = true;
  for (const void* part : parts) {
    own = (!part || record_parts_.insert(part).second) && own;
  }
  if (!own) {
    spend(kLayerBytes, "Layers");
    return;
  }
  // Parts stored apart may still overlap, so records that own theirs are
  // counted too: no more of them than the buffer can hold records the
  // writer makes.
  if ((own_records_ + 1) * kLeastOwnRecordBytes > buffer_size_) {
    refuse("Layers");
  }
  ++own_records_;
}

bool DeclarationBounds::first_walk(const void* data) { return walked_.insert(data).second; }

void DeclarationBounds::spend(uint64_t bytes, const char* what) {
  if (bytes > budget_left_) {
    refuse(what);
  }
  budget_left_ -= bytes;
}

void DeclarationBounds::refuse(const char* what) const {
  throw std::invalid_argument(exceeds_buffer_text(what, buffer_size_));
}

bool DeclarationBounds::charge(const fb::LayerFlatBuffer& record, const std::string& name, uint64_t bytes) {
  // A variable declared again replaces its tensor: only the difference counts.
  uint64_t& charged = charged_[{&record, name}];
  if (bytes > charged && bytes - charged > budget_left_) {
    return false;
  }
  budget_left_ = budget_left_ + charged - bytes;
  charged = bytes;
  return true;
}

}  // namespace serialization
}  // namespace lumeq
