// Layers and tensors for the model buffer tests that need no layer class.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/layer_impl.h"

namespace lumeq {
namespace buffer_test {

// A plain layer over the layer base whose variables the test declares.
class PlainLayer : public LayerImpl {
 public:
  PlainLayer(const std::string& name, LayerType type, std::map<std::string, int> entries)
      : LayerImpl(LayerParams::create(type, entries), name) {}

  IpVersion ip_version() const override { return IpVersion::v2; }
  bool is_mappable_on(hw::BasicType type) const override { return type == hw::BasicType::None; }
  bool is_splittable() const override { return false; }
  bool is_input_layer() const override { return false; }

  // A variable holding bytes 1, 2, 3... so that copies can be told apart.
  std::shared_ptr<Dense> add_numbered(const std::string& name, TensorType type, const Shape& shape,
                                      Dense::Layout layout) {
    auto tensor = variables_impl().add_variable(name, type, shape, layout);
    for (size_t i = 0; i < tensor->buffer()->size(); ++i) {
      tensor->buffer()->data()[i] = static_cast<char>(i + 1);
    }
    return tensor;
  }

  using LayerImpl::set_output_dimensions;
};

inline std::shared_ptr<PlainLayer> plain_layer(const std::string& name,
                                               std::map<std::string, int> entries = {{"units", 4}},
                                               LayerType type = LayerType::Dense1D) {
  auto layer = std::make_shared<PlainLayer>(name, type, std::move(entries));
  layer->set_output_dimensions(Shape{1, 1, 4});
  return layer;
}

}  // namespace buffer_test
}  // namespace lumeq
