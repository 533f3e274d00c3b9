#include "layers/pooled_convolution.h"

namespace lumeq {

const ConvolutionalCalculatedParams& PooledConvolutionLayer::compute_conv(const Shape& input) {
  conv_ = std::make_unique<ConvolutionalCalculatedParams>(*params(), input);
  return *conv_;
}

void PooledConvolutionLayer::compute_pool(unsigned channels) {
  const auto padding = static_cast<Padding>(param("padding"));
  pool_ = std::make_unique<PoolingCalculatedParams>(conv_->output_width, conv_->output_height, channels, padding,
                                                    *params());
}

void PooledConvolutionLayer::set_output(bool pooled, unsigned channels) {
  set_output_dimensions(pooled ? Shape{pool_->output_width, pool_->output_height, channels}
                               : Shape{conv_->output_width, conv_->output_height, channels});
}

}  // namespace lumeq
