#include "layers/pooled_convolution.h"

namespace lumeq {

const ConvolutionalCalculatedParams& PooledConvolutionLayer::compute_conv(const Shape& input) {
  conv_ = std::make_unique<ConvolutionalCalculatedParams>(*params(), input);
  return *conv_;
}

void PooledConvolutionLayer::compute_pool(unsigned channels) {
  const auto padding = static_cast<Padding>(param("padding"));
  // Second-generation average pooling sums over the whole convolution
  // output, on the CPU as on the NPs, whatever window "pool_size" names: the
  // declared geometry must be the one that runs.
  if (ip_version() == IpVersion::v2 && has_pooling(PoolType::Average)) {
    pool_ = std::make_unique<PoolingCalculatedParams>();
    pool_->set_pooling_params(conv_->output_width, conv_->output_height, channels, padding, 0, 0, -1, -1);
    return;
  }
  pool_ = std::make_unique<PoolingCalculatedParams>(conv_->output_width, conv_->output_height, channels, padding,
                                                    *params());
}

void PooledConvolutionLayer::set_output(bool pooled, unsigned channels) {
  set_output_dimensions(pooled ? Shape{pool_->output_width, pool_->output_height, channels}
                               : Shape{conv_->output_width, conv_->output_height, channels});
}

}  // namespace lumeq
