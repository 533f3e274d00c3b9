/*
 * Holds the shared base of the two buffered temporal convolutions. The constructor checks filters,
 * fifo_size and the bit parameters, and each subclass then limits the keys it accepts. build
 * derives the output shape, the MAC count and the variable shapes from the input channels,
 * fifo_size and, for the non-depthwise kind, filters.
 */
#include "layers/buffer_temp_conv.h"

#include <stdexcept>

#include "layers/layer_checks.h"

namespace lumeq {
namespace {

constexpr int kMinFifo = 2;
constexpr int kMaxFifo = 10;

}  // namespace

BufferTempConvBase::BufferTempConvBase(LayerType type, std::unique_ptr<LayerParams> params, const std::string& name)
    : CatalogueLayer(type, std::move(params), name), depthwise_(type == LayerType::DepthwiseBufferTempConv) {
  layer_checks::insert_default_bits(params_impl());
  if (!depthwise_) {
    layer_checks::positive(*this->params(), "filters", "The filters parameter must be strictly positive.");
  }
  const int fifo = param("fifo_size");
  if (fifo < kMinFifo || fifo > kMaxFifo) {
    throw std::invalid_argument("fifo_size must be between 2 and 10.");
  }
  layer_checks::output_buffer_bits(*this->params());
}

void BufferTempConvBase::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  check_inbound_count(inbounds, 1);
  LayerImpl::build(inbounds);
  const Shape input = input_shape(3);
  const uint32_t channels = input[2];
  // The depthwise kind keeps one filter per channel, so its output has as many channels as its
  // input.
  const uint32_t filters = depthwise() ? channels : static_cast<uint32_t>(param("filters"));
  const auto fifo = static_cast<uint32_t>(param("fifo_size"));
  set_output_dimensions(Shape{input[0], input[1], filters});
  // For a 4x4 input with 8 channels and fifo 3, this gives 4*4*8*3 = 384 MACs depthwise, and times
  // 16 filters it gives 6144 otherwise; the product is taken in 64 bits.
  uint64_t macs = uint64_t{input[0]} * input[1] * channels * fifo;
  if (!depthwise()) {
    macs *= filters;
  }
  set_macs(macs);
  add_variable("weights", TensorType::int8,
               depthwise() ? Shape{1, 1, fifo, channels} : Shape{1, 1, fifo * channels, filters});
  add_bias_variables(filters, "bias");
  // The input shift is per input channel, while bias, activation and output scaling are per
  // filter.
  add_shift_var(channels, "input_shift");
  add_activation_variables(filters);
  add_scale_out_variables(filters, "output");
}

BufferTempConv::BufferTempConv(std::unique_ptr<LayerParams> params, const std::string& name)
    : BufferTempConvBase(LayerType::BufferTempConv, std::move(params), name) {
  params_impl().validate_keys(
      {"activation", "buffer_bits", "fifo_size", "filters", "output_bits", "post_op_buffer_bits", "weights_bits"});
}

DepthwiseBufferTempConv::DepthwiseBufferTempConv(std::unique_ptr<LayerParams> params, const std::string& name)
    : BufferTempConvBase(LayerType::DepthwiseBufferTempConv, std::move(params), name) {
  // These are the same keys as BufferTempConv without filters, which this kind takes from its
  // input.
  params_impl().validate_keys(
      {"activation", "buffer_bits", "fifo_size", "output_bits", "post_op_buffer_bits", "weights_bits"});
}

}  // namespace lumeq
