#pragma once

#include <memory>

#include "layers/catalogue.h"
#include "layers/has_geometry.h"

namespace lumeq {

// Base of the convolution layers followed by an optional pooling: owns both
// geometry records, replaced as a whole each time they are computed.
class PooledConvolutionLayer : public CatalogueLayer, public HasConvParams, public HasPoolParams {
 public:
  const ConvolutionalCalculatedParams& conv_calculated_params() const override { return built(conv_); }
  const PoolingCalculatedParams& pool_calculated_params() const override { return built(pool_); }

 protected:
  using CatalogueLayer::CatalogueLayer;

  // The convolution record over `input`, from the layer's parameters.
  const ConvolutionalCalculatedParams& compute_conv(const Shape& input);
  // The pooling record over the convolution output with `channels`, using
  // the layer's "padding".
  void compute_pool(unsigned channels);
  // Output (width, height, channels) of the convolution when "pool_type" is
  // 0, else of the pooling. A pool_type that names no pooling kind runs
  // unpooled, so it is refused (std::invalid_argument) only where the
  // pooling record would declare another size than the convolution's.
  void set_output(unsigned channels);

 private:
  std::unique_ptr<ConvolutionalCalculatedParams> conv_;
  std::unique_ptr<PoolingCalculatedParams> pool_;
};

}  // namespace lumeq
