#pragma once

#include <memory>

#include "layers/pooled_convolution.h"

namespace lumeq {

// The first-generation convolutions: one unsigned input of at most 4 bits,
// optional pooling, ColMajor weights with the filter first.
class ConvolutionalBase : public PooledConvolutionLayer {
 public:
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;

 protected:
  ConvolutionalBase(LayerType type, std::unique_ptr<LayerParams> params, const std::string& name);
  // The inbound and input-width checks together with the common build step.
  virtual void init_input_dims_bits(const std::vector<std::shared_ptr<Layer>>& inbounds) = 0;
  // Adds the weight variables (filters, channels, kernel height and width).
  virtual void add_weights(unsigned filters, unsigned channels, unsigned kernel_height, unsigned kernel_width,
                           TensorType type) = 0;
  // The input width check shared by both classes.
  void check_input_bits(const char* class_name) const;
};

// A standard 2-D convolution.
class Convolutional final : public ConvolutionalBase {
 public:
  Convolutional(std::unique_ptr<LayerParams> params, const std::string& name);

 protected:
  void init_input_dims_bits(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
  void add_weights(unsigned filters, unsigned channels, unsigned kernel_height, unsigned kernel_width,
                   TensorType type) override;

 private:
  std::shared_ptr<Dense> weights_;
};

// A depthwise convolution followed by a pointwise (1 by 1) one.
class SeparableConvolutional final : public ConvolutionalBase {
 public:
  SeparableConvolutional(std::unique_ptr<LayerParams> params, const std::string& name);

 protected:
  void init_input_dims_bits(const std::vector<std::shared_ptr<Layer>>& inbounds) override;
  void add_weights(unsigned filters, unsigned channels, unsigned kernel_height, unsigned kernel_width,
                   TensorType type) override;

 private:
  std::shared_ptr<Dense> weights_;
  std::shared_ptr<Dense> weights_pw_;
};

}  // namespace lumeq
