#include "layers/pooled_convolution.h"

#include <stdexcept>
#include <string>

#include "model/layer_enums.h"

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

void PooledConvolutionLayer::set_output(unsigned channels) {
  const int pool_type = param("pool_type");
  if (pool_type == static_cast<int>(PoolType::NoPooling)) {
    set_output_dimensions(Shape{conv_->output_width, conv_->output_height, channels});
    return;
  }
  // No operation pools for an unknown kind: a layer whose pooling keeps the
  // convolution's size (a window of 1 at stride 1) declares what it
  // computes, and files holding one load; any other would declare a shape
  // that no operation produces.
  const bool known = pooling_kind(pool_type) != PoolType::NoPooling;
  if (!known && (pool_->output_width != conv_->output_width || pool_->output_height != conv_->output_height)) {
    throw std::invalid_argument(
        "Parameter pool_type must be 0 (PoolType.NoPooling), 1 (PoolType.Max) or 2 (PoolType.Average) for a "
        "pooling that changes the output size, got " +
        std::to_string(pool_type) + ".");
  }
  set_output_dimensions(Shape{pool_->output_width, pool_->output_height, channels});
}

}  // namespace lumeq
