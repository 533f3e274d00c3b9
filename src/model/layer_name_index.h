// Where the layers of a model sit in its list, by name.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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
  // The first of `prefix`_`start`, `prefix`_`start + 1`... that names no
  // layer of `layers`. Numbers found taken are remembered until a layer is
  // removed or renamed, so that naming many layers alike does not try the
  // same taken numbers again for each.
  std::string free_name(const std::vector<std::shared_ptr<Layer>>& layers, const std::string& prefix, size_t start);
  // The last layer of `layers` was just appended.
  void appended(const std::vector<std::shared_ptr<Layer>>& layers);
  // `removed`, the last layer, was just taken off `layers`.
  void removed_last(const std::vector<std::shared_ptr<Layer>>& layers, const Layer& removed);
  // A listed layer was renamed.
  void invalidate() {
    stale_ = true;
    taken_.clear();
  }

 private:
  void rebuild(const std::vector<std::shared_ptr<Layer>>& layers);

  std::unordered_map<std::string_view, size_t> first_;
  // Per prefix, numbers [first, second) found taken.
  std::unordered_map<std::string, std::pair<size_t, size_t>> taken_;
  bool stale_ = false;
};

}  // namespace lumeq
