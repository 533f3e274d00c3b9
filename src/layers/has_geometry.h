#pragma once

#include "layers/calculated_params.h"

namespace lumeq {

// Implemented by the layers with a convolution geometry; reached by a
// dynamic cast of a Layer.
class HasConvParams {
 public:
  virtual ~HasConvParams() = default;
  // Throws std::runtime_error "The layer <name> is not built." before the
  // geometry is computed.
  virtual const ConvolutionalCalculatedParams& conv_calculated_params() const = 0;
};

// Implemented by the layers with a pooling geometry.
class HasPoolParams {
 public:
  virtual ~HasPoolParams() = default;
  virtual const PoolingCalculatedParams& pool_calculated_params() const = 0;
};

}  // namespace lumeq
