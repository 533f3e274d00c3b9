// Collects the broken rules of one layer into one MappingStatus, in the
// order the rules are tested.
#pragma once

#include <string>

#include "mapping/mapping_status.h"
#include "model/layer.h"

namespace lumeq {
namespace v1 {

class LayerRules {
 public:
  explicit LayerRules(const Layer& layer) : layer_(layer) {}

  // Adds `message` when the rule does not hold; returns whether it holds.
  bool operator()(bool holds, const std::string& message) {
    if (!holds) {
      status += MappingStatus::layer_error(layer_, message);
    }
    return holds;
  }
  bool failed() const { return status.failed; }

  MappingStatus status = MappingStatus::success();

 private:
  const Layer& layer_;
};

}  // namespace v1
}  // namespace lumeq
