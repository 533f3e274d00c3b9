#pragma once

#include <cstdint>

#include "model/layer_enums.h"
#include "model/layer_params.h"
#include "model/shape.h"

namespace lumeq {

// Convolution geometry of a layer. Kernel and strides stay in the layer's
// parameters.
struct ConvolutionalCalculatedParams {
  uint32_t input_width = 0;   // input extent the windows cover
  uint32_t input_height = 0;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  int32_t pad_top = 0;
  int32_t pad_bottom = 0;
  int32_t pad_left = 0;
  int32_t pad_right = 0;

  ConvolutionalCalculatedParams() = default;
  // Kernel from "kernel_size" or "kernel_width"/"kernel_height", strides
  // from "kernel_stride" or "stride_x"/"stride_y" (absent: the kernel size),
  // padding from "padding" (absent: Same).
  ConvolutionalCalculatedParams(const LayerParams& params, const Shape& input);
};

// Pooling geometry of a layer, computed over the convolution output.
struct PoolingCalculatedParams {
  int8_t stride_x = 0;
  int8_t stride_y = 0;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  int32_t pad_top = 0;
  int32_t pad_bottom = 0;
  int32_t pad_left = 0;
  int32_t pad_right = 0;
  bool is_global = false;  // the window covers the whole input

  PoolingCalculatedParams() = default;
  PoolingCalculatedParams(unsigned width, unsigned height, unsigned channels, Padding padding,
                          const LayerParams& params);

  // Window from "pool_size" or "pooling_width"/"pooling_height", strides
  // from "pool_stride" or "pooling_stride_x"/"pooling_stride_y", each taken
  // as a signed 8-bit value.
  void compute_pooling_params(unsigned width, unsigned height, unsigned channels, Padding padding,
                              const LayerParams& params);
  // A window of 0 or less is a global pooling; a negative stride is the
  // window size.
  void set_pooling_params(unsigned width, unsigned height, unsigned channels, Padding padding, int8_t pool_width,
                          int8_t pool_height, int8_t stride_x, int8_t stride_y);
};

}  // namespace lumeq
