// Layer::create: the one place where layer objects come into being.
#include <stdexcept>

#include "layers/add_concatenate.h"
#include "layers/buffer_temp_conv.h"
#include "layers/conv2d.h"
#include "layers/conv2d_transpose.h"
#include "layers/convolutional.h"
#include "layers/dense1d.h"
#include "layers/depthwise_conv2d.h"
#include "layers/fully_connected.h"
#include "layers/input_convolutional.h"
#include "layers/input_data.h"
#include "layers/quantizers.h"
#include "layers/stateful_recurrent.h"
#include "layers/wisp_post_processing.h"

namespace lumeq {
namespace {

using Maker = std::shared_ptr<Layer> (*)(std::unique_ptr<LayerParams>, const std::string&);

// One instantiation per class gives a plain function matching Maker, so the switch can return
// function pointers. The parameters are moved into the layer's constructor, and make_shared
// allocates the layer together with its control block.
template <typename Class>
std::shared_ptr<Layer> make(std::unique_ptr<LayerParams> params, const std::string& name) {
  return std::make_shared<Class>(std::move(params), name);
}

// Each listed type maps to its own class. An unlisted type gives nullptr, which create turns into
// an error.
Maker maker_of(LayerType type) {
  switch (type) {
    case LayerType::InputData: return make<InputData>;
    case LayerType::InputConvolutional: return make<InputConvolutional>;
    case LayerType::FullyConnected: return make<FullyConnected>;
    case LayerType::Convolutional: return make<Convolutional>;
    case LayerType::SeparableConvolutional: return make<SeparableConvolutional>;
    case LayerType::Add: return make<Add>;
    case LayerType::Concatenate: return make<Concatenate>;
    case LayerType::Conv2D: return make<Conv2D>;
    case LayerType::InputConv2D: return make<InputConv2D>;
    case LayerType::DepthwiseConv2D: return make<DepthwiseConv2D>;
    case LayerType::Conv2DTranspose: return make<Conv2DTranspose>;
    case LayerType::Dequantizer: return make<Dequantizer>;
    case LayerType::DepthwiseConv2DTranspose: return make<DepthwiseConv2DTranspose>;
    case LayerType::BufferTempConv: return make<BufferTempConv>;
    case LayerType::DepthwiseBufferTempConv: return make<DepthwiseBufferTempConv>;
    case LayerType::Dense1D: return make<Dense1D>;
    case LayerType::StatefulRecurrent: return make<StatefulRecurrent>;
    case LayerType::Quantizer: return make<Quantizer>;
    case LayerType::WispPostProcessing: return make<WispPostProcessing>;
    default: return nullptr;
  }
}

}  // namespace

// A null pointer and an unknown type are refused with distinct messages before any layer is made.
std::shared_ptr<Layer> Layer::create(const LayerParams* params, const std::string& name) {
  if (!params) {
    throw std::invalid_argument("Invalid LayerParams object.");
  }
  const Maker maker = maker_of(params->layer_type());
  if (!maker) {
    throw std::invalid_argument("Invalid layer type.");
  }
  // The constructor receives what clone returns and runs its checks here, so a refused parameter
  // throws out of create and no layer is returned.
  return maker(LayerParams::clone(params), name);
}

}  // namespace lumeq
