#pragma once

#include <memory>

#include "layers/catalogue.h"

namespace lumeq {

// The first-generation dense layer; the one layer class that can learn.
class FullyConnected final : public CatalogueLayer {
 public:
  FullyConnected(std::unique_ptr<LayerParams> params, const std::string& name);

  // The learning parameters of the model that compiled this layer, while
  // that model keeps them; else null.
  const LearningParams* learning() const override;
  bool can_learn() const override { return learning() != nullptr; }
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;

  // Set by the model once it compiled the layer for learning.
  void set_learning(const std::shared_ptr<LearningParams>& learning) { learning_ = learning; }
  // The inbound checks together with the common build step.
  void init_input_dims_bits(const std::vector<std::shared_ptr<Layer>>& inbounds);

 private:
  std::weak_ptr<LearningParams> learning_;
  std::shared_ptr<Dense> weights_;
};

}  // namespace lumeq
