#pragma once

#include <memory>

#include "layers/catalogue.h"

namespace lumeq {

// Base of the buffered temporal convolutions over the last "fifo_size"
// frames; the frame buffer belongs to the engines.
class BufferTempConvBase : public CatalogueLayer {
 public:
  void build(const std::vector<std::shared_ptr<Layer>>& inbounds) override;

 protected:
  BufferTempConvBase(LayerType type, std::unique_ptr<LayerParams> params, const std::string& name);
  bool depthwise() const { return depthwise_; }

 private:
  const bool depthwise_;
};

// Mixes all input channels of the buffered frames into "filters" channels.
class BufferTempConv final : public BufferTempConvBase {
 public:
  BufferTempConv(std::unique_ptr<LayerParams> params, const std::string& name);
};

// Convolves each channel over the buffered frames with its own taps.
class DepthwiseBufferTempConv final : public BufferTempConvBase {
 public:
  DepthwiseBufferTempConv(std::unique_ptr<LayerParams> params, const std::string& name);
};

}  // namespace lumeq
