#pragma once

#include <memory>

#include "layers/catalogue.h"
#include "layers/has_geometry.h"

namespace lumeq {

// Base of the transposed convolutions: stride 2, no padding parameter, no
// pooling; owns the transposed geometry.
class TransposeConvolutionLayer : public CatalogueLayer, public HasConvParams {
 public:
  const ConvolutionalCalculatedParams& conv_calculated_params() const override { return built(conv_); }

 protected:
  TransposeConvolutionLayer(LayerType type, std::unique_ptr<LayerParams> params, const std::string& name);
  // The common build step and the geometry; returns the input shape.
  Shape build_geometry(const std::vector<std::shared_ptr<Layer>>& inbounds);
  const ConvolutionalCalculatedParams& conv() const { return *conv_; }

 private:
  std::unique_ptr<ConvolutionalCalculatedParams> conv_;
};

// Up-sampling convolution into `filters` channels.
class Conv2DTranspose final : public TransposeConvolutionLayer {
 public:
  Conv2DTranspose(std::unique_ptr<LayerParams> params, const std::string& name);
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
};

// Up-sampling convolution with one kernel per channel.
class DepthwiseConv2DTranspose final : public TransposeConvolutionLayer {
 public:
  DepthwiseConv2DTranspose(std::unique_ptr<LayerParams> params, const std::string& name);
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
};

}  // namespace lumeq
