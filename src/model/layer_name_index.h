// Where the layers of a model sit in its list, by name.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/layer.h"

namespace lumeq {

// Finds the first layer of a list with a given name without copying or
// comparing every name: adding layers one by one and looking up each one's
// inbound layers would otherwise cost the square of the layer count. The
// keys view the names the layers hold (every layer is a LayerImpl); a layer
// renamed while listed makes the index stale, and the next lookup builds it
// again from the list.
class LayerNameIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // The position of the first layer of `layers` named `name`, or npos.
  size_t find(const std::vector<std::shared_ptr<Layer>>& layers, std::string_view name);
  // The last layer of `layers` was just appended.
  void appended(const std::vector<std::shared_ptr<Layer>>& layers);
  // `removed`, the last layer, was just taken off `layers`.
  void removed_last(const std::vector<std::shared_ptr<Layer>>& layers, const Layer& removed);
  // A listed layer was renamed.
  void invalidate() { stale_ = true; }

 private:
  void rebuild(const std::vector<std::shared_ptr<Layer>>& layers);

  std::unordered_map<std::string_view, size_t> first_;
  bool stale_ = false;
};

}  // namespace lumeq
