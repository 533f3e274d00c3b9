// Bounds on what the layers of a model being read may allocate.
#include <stdexcept>

#include "model/buffer_format.h"
#include "model/layer_impl.h"

namespace lumeq {
namespace serialization {
namespace {

// Variables that no record stores (none in what the writer produces) may
// take this many times the buffer's size, plus a fixed allowance for tiny
// buffers.
constexpr uint64_t kUnstoredPerBufferByte = 4;
constexpr uint64_t kUnstoredAllowance = uint64_t{1} << 20;

const fb::TensorFlatBuffer* stored_tensor(const fb::LayerFlatBuffer& record, const std::string& name) {
  for (const fb::TensorFlatBuffer* stored : required(record.variables(), "variables")) {
    if (current_variable_name(stored->name()->str()) == name) {
      return stored;
    }
  }
  return nullptr;
}

}  // namespace

DeclarationBounds::DeclarationBounds(size_t buffer_size)
    : unstored_left_(kUnstoredPerBufferByte * buffer_size + kUnstoredAllowance) {}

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
  if (!stored) {
    if (bytes > unstored_left_) {
      throw std::invalid_argument(required(record.name(), "name").str() + ": Missing serialized tensor (" + name +
                                  ") of " + std::to_string(bytes) + " bytes");
    }
    unstored_left_ -= bytes;
    return;
  }
  const auto& stored_dims = required(stored->shape(), "shape");
  const Shape stored_shape(std::vector<uint32_t>(stored_dims.begin(), stored_dims.end()));
  if (stored_shape.num_elements() != shape.num_elements()) {
    throw std::invalid_argument(shape_mismatch_text(stored_shape.to_vector(), shape.to_vector()));
  }
  if (required(stored->data(), "data").size() != bytes) {
    throw std::runtime_error(truncated_tensor_text(required(record.name(), "name").str(), name));
  }
}

}  // namespace serialization
}  // namespace lumeq
