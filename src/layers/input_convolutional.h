#pragma once

#include <memory>

#include "layers/pooled_convolution.h"

namespace lumeq {

// The first-generation input convolution: it knows its input size from its
// parameters, so its constructor computes its shapes, geometry and
// variables; build only checks the optional Quantizer in front of it.
class InputConvolutional final : public PooledConvolutionLayer {
 public:
  InputConvolutional(std::unique_ptr<LayerParams> params, const std::string& name);
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;

 private:
  std::shared_ptr<Dense> weights_;
};

}  // namespace lumeq
