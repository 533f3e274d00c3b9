/*
 * Builds the first-generation convolutions. The shared constructor validates every parameter
 * through setup_convolutional_params. The shared build runs, in order: the subclass's inbound
 * checks and common step, the activation variables, the convolution and pooling geometry, the
 * output shape, and finally the subclass's weight variables. The two subclasses differ only in the
 * order of their inbound checks and in their weight layout.
 */
#include "layers/convolutional.h"

#include <stdexcept>

#include "layers/convolutions.h"
#include "layers/layer_checks.h"

namespace lumeq {
namespace {

constexpr uint8_t kMaxInputBits = 4;

}  // namespace

ConvolutionalBase::ConvolutionalBase(LayerType type, std::unique_ptr<LayerParams> params, const std::string& name)
    : PooledConvolutionLayer(type, std::move(params), name) {
  convolutions::setup_convolutional_params(&params_impl());
}

void ConvolutionalBase::check_input_bits(const char* class_name) const {
  // input_bits() depends on the inbound, so this must run after LayerImpl::build; both subclasses
  // call it at that point.
  if (input_bits() > kMaxInputBits) {
    throw std::runtime_error(std::string(class_name) +
                             " cannot be added if previous layer's output requires more than " +
                             std::to_string(kMaxInputBits) + " bits.");
  }
}

void ConvolutionalBase::build(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  // Activation variables are added before the geometry here, unlike in the second-generation
  // layers.
  init_input_dims_bits(inbounds);
  const auto filters = static_cast<unsigned>(param("filters"));
  add_activation_variables(filters);
  const Shape input = input_shape(3);
  compute_conv(input);
  compute_pool(filters);
  set_output(filters);
  const TensorType type = layer_checks::v1_weights_type(param("weights_bits"));
  const auto kernel_height = static_cast<unsigned>(param("kernel_height"));
  const auto kernel_width = static_cast<unsigned>(param("kernel_width"));
  add_weights(filters, input[2], kernel_height, kernel_width, type);
}

Convolutional::Convolutional(std::unique_ptr<LayerParams> params, const std::string& name)
    : ConvolutionalBase(LayerType::Convolutional, std::move(params), name) {}

void Convolutional::init_input_dims_bits(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  check_inbound_count(inbounds, 1);
  // Signedness is checked before the common build here, but after the bit check in
  // SeparableConvolutional. So a signed 8-bit inbound raises the unsigned error here and the
  // bit-width error there.
  if (inbounds[0]->output_signed()) {
    throw std::invalid_argument("Convolutional layer only accepts unsigned inputs.");
  }
  LayerImpl::build(inbounds);
  check_input_bits("Convolutional");
}

void Convolutional::add_weights(unsigned filters, unsigned channels, unsigned kernel_height, unsigned kernel_width,
                                TensorType type) {
  weights_ = add_variable("weights", type, Shape{filters, channels, kernel_height, kernel_width},
                          Dense::Layout::ColMajor);
}

SeparableConvolutional::SeparableConvolutional(std::unique_ptr<LayerParams> params, const std::string& name)
    : ConvolutionalBase(LayerType::SeparableConvolutional, std::move(params), name) {}

void SeparableConvolutional::init_input_dims_bits(const std::vector<std::shared_ptr<Layer>>& inbounds) {
  check_inbound_count(inbounds, 1);
  LayerImpl::build(inbounds);
  check_input_bits("SeparableConvolutional");
  if (inbounds[0]->output_signed()) {
    throw std::invalid_argument("SeparableConvolutional inbound layer must output unsigned inputs.");
  }
}

void SeparableConvolutional::add_weights(unsigned filters, unsigned channels, unsigned kernel_height,
                                         unsigned kernel_width, TensorType type) {
  // Example: a 3 by 3 kernel with 8 channels and 16 filters gives 72 depthwise and 128 pointwise
  // weights, against 1152 for Convolutional.
  weights_ = add_variable("weights", type, Shape{1, channels, kernel_height, kernel_width}, Dense::Layout::ColMajor);
  weights_pw_ = add_variable("weights_pw", type, Shape{filters, channels, 1, 1}, Dense::Layout::ColMajor);
}

}  // namespace lumeq
