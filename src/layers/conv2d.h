#pragma once

#include <memory>

#include "layers/pooled_convolution.h"

namespace lumeq {

// The second-generation standard convolution, optionally pooled.
class Conv2D final : public PooledConvolutionLayer {
 public:
  Conv2D(std::unique_ptr<LayerParams> params, const std::string& name);
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
};

// The second-generation input convolution: 1 or 3 channels of unsigned
// 8-bit values; everything is computed by the constructor.
class InputConv2D final : public PooledConvolutionLayer {
 public:
  InputConv2D(std::unique_ptr<LayerParams> params, const std::string& name);
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
};

}  // namespace lumeq
