#pragma once

#include <memory>

#include "model/layer_params.h"

namespace lumeq {

// A layer class that can learn on the chip. The model that compiled it owns
// the learning parameters; the layer only refers to them, so that its
// learning() becomes null once the model lets them go.
class LearningLayer {
 public:
  virtual ~LearningLayer() = default;
  virtual void set_learning(std::weak_ptr<LearningParams> params) = 0;
};

}  // namespace lumeq
