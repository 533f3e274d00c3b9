#pragma once

#include <memory>

#include "layers/pooled_convolution.h"

namespace lumeq {

// The second-generation depthwise convolution: one kernel per channel,
// optionally pooled.
class DepthwiseConv2D final : public PooledConvolutionLayer {
 public:
  DepthwiseConv2D(std::unique_ptr<LayerParams> params, const std::string& name);
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
};

}  // namespace lumeq
