#include "engine/layer_setups.h"

#include "engine/setup_dense1d.h"
#include "engine/setup_dequantizer.h"
#include "engine/setup_merge.h"

namespace lumeq {
namespace sw {
namespace {

// Every layer type that has operations of its own, in LayerType order. A row
// names its set-up through without_layer or with_layer_as; a null set-up
// fails the layer's mapping with a message naming it. InputData has no row:
// its consumers read the sample input or its inbound layer's output.
const TypeSetupEntry kTypeSetups[] = {
    {LayerType::InputConvolutional, "InputConvolutional", nullptr},
    {LayerType::FullyConnected, "FullyConnected", nullptr},
    {LayerType::Convolutional, "Convolutional", nullptr},
    {LayerType::SeparableConvolutional, "SeparableConvolutional", nullptr},
    {LayerType::Add, "Add", without_layer<set_add_operations>},
    {LayerType::Concatenate, "Concatenate", without_layer<set_concatenate_operations>},
    {LayerType::Conv2D, "Conv2D", nullptr},
    {LayerType::InputConv2D, "InputConv2D", nullptr},
    {LayerType::DepthwiseConv2D, "DepthwiseConv2D", nullptr},
    {LayerType::Conv2DTranspose, "Conv2DTranspose", nullptr},
    {LayerType::Dequantizer, "Dequantizer", without_layer<set_dequantizer_operations>},
    {LayerType::DepthwiseConv2DTranspose, "DepthwiseConv2DTranspose", nullptr},
    {LayerType::BufferTempConv, "BufferTempConv", nullptr},
    {LayerType::DepthwiseBufferTempConv, "DepthwiseBufferTempConv", nullptr},
    {LayerType::Dense1D, "Dense1D", without_layer<set_dense_operations>},
    {LayerType::StatefulRecurrent, "StatefulRecurrent", nullptr},
    {LayerType::Quantizer, "Quantizer", nullptr},
    {LayerType::WispPostProcessing, "WispPostProcessing", nullptr},
};

}  // namespace

const TypeSetupEntry* find_type_setup(LayerType type) {
  for (const TypeSetupEntry& entry : kTypeSetups) {
    if (entry.type == type) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace sw
}  // namespace lumeq
