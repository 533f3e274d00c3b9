/*
 * Maps each layer type to the function that appends its first operations, through one constant
 * table that find_type_setup searches. Most rows wrap their set-up in without_layer or
 * with_layer_as, so every row has the TypeSetup signature. The StatefulRecurrent row stores its
 * set-up directly, so that function already takes the plain Layer. Because of with_layer_as, a
 * layer whose class does not match its row's class raises std::bad_cast when its chain is built.
 */
#include "engine/layer_setups.h"

#include "engine/setup_dense1d.h"
#include "engine/setup_dequantizer.h"
#include "engine/setup_convolutions.h"
#include "engine/setup_first_generation.h"
#include "engine/setup_merge.h"
#include "engine/setup_quantizer.h"
#include "engine/setup_temporal.h"

namespace lumeq {
namespace sw {
namespace {

// Every layer type that has operations of its own, in LayerType order. A row
// names its set-up through without_layer or with_layer_as. InputData has no
// row: its consumers read the sample input or its inbound layer's output.
const TypeSetupEntry kTypeSetups[] = {
    {LayerType::InputConvolutional, "InputConvolutional",
     with_layer_as<InputConvolutional, set_input_convolutional_operations>},
    {LayerType::FullyConnected, "FullyConnected", without_layer<set_fully_connected_operations>},
    {LayerType::Convolutional, "Convolutional", with_layer_as<Convolutional, set_convolutional_operations>},
    {LayerType::SeparableConvolutional, "SeparableConvolutional",
     with_layer_as<SeparableConvolutional, set_separable_convolutional_operations>},
    {LayerType::Add, "Add", without_layer<set_add_operations>},
    {LayerType::Concatenate, "Concatenate", without_layer<set_concatenate_operations>},
    {LayerType::Conv2D, "Conv2D", with_layer_as<Conv2D, set_conv2d_operations>},
    {LayerType::InputConv2D, "InputConv2D", with_layer_as<InputConv2D, set_input_conv2d_operations>},
    {LayerType::DepthwiseConv2D, "DepthwiseConv2D", with_layer_as<DepthwiseConv2D, set_depthwise_conv2d_operations>},
    {LayerType::Conv2DTranspose, "Conv2DTranspose", with_layer_as<Conv2DTranspose, set_conv2d_transpose_operations>},
    {LayerType::Dequantizer, "Dequantizer", without_layer<set_dequantizer_operations>},
    {LayerType::DepthwiseConv2DTranspose, "DepthwiseConv2DTranspose",
     with_layer_as<DepthwiseConv2DTranspose, set_depthwise_conv2d_transpose_operations>},
    {LayerType::BufferTempConv, "BufferTempConv", without_layer<set_buffer_temp_conv_operations>},
    {LayerType::DepthwiseBufferTempConv, "DepthwiseBufferTempConv", without_layer<set_dw_buffer_temp_conv_operations>},
    {LayerType::Dense1D, "Dense1D", without_layer<set_dense_operations>},
    {LayerType::StatefulRecurrent, "StatefulRecurrent", set_stateful_recurrent_operations},
    {LayerType::Quantizer, "Quantizer", without_layer<set_quantizer_operations>},
    {LayerType::WispPostProcessing, "WispPostProcessing", without_layer<set_wisp_post_processing_operations>},
};

}  // namespace

// A linear scan over the table's rows that returns the first row whose type matches. The pointer
// refers to a namespace-scope constant array, so it stays valid for the rest of the program.
const TypeSetupEntry* find_type_setup(LayerType type) {
  for (const TypeSetupEntry& entry : kTypeSetups) {
    if (entry.type == type) {
      return &entry;
    }
  }
  // Reached for InputData and for every other type without a row, and set_type_operations then
  // appends nothing for the layer.
  return nullptr;
}

}  // namespace sw
}  // namespace lumeq
