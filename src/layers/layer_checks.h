// Parameter checks and choices shared by the layer classes.
#pragma once

#include "model/layer_params.h"
#include "model/shape.h"
#include "model/tensor_type.h"

#include <memory>
#include <vector>

namespace lumeq {
class Layer;
}

namespace lumeq {
namespace layer_checks {

// Reads `key` and refuses a value outside [1, max] with "The <key>
// parameter must be between 1 and <max>.".
void bits_in_range(const LayerParams& params, const char* key, int max = 32);
// The three bit widths of the second-generation layers, in their order.
void output_buffer_bits(const LayerParams& params);
// Inserts the defaults post_op_buffer_bits 32 and weights_bits 8.
void insert_default_bits(LayerParamsImpl& params);
// Refuses a value below 1 with std::invalid_argument `message`.
int positive(const LayerParams& params, const char* key, const char* message);
// Input layers of the convolution kinds take an optional inbound layer that
// must output unsigned values of their input width: std::runtime_error "The
// layer preceding <class_name> must output unsigned 8-bit values.".
void preceding_unsigned_8_bits(const Layer& self, const std::vector<std::shared_ptr<Layer>>& inbounds,
                               const char* class_name);

// First generation: 1 bit, 2 int2, 4 int4, other int8.
TensorType v1_weights_type(int weights_bits);
// Second generation: 8 int8, other int4.
TensorType v2_weights_type(int weights_bits);

// First-generation pooling rules for one axis: with Max pooling the window
// is above 0, otherwise -1; the stride is not above the window; both fit the
// 8 bits in which the geometry holds them.
void v1_pooling_axis(int pool_type, int window, int stride);
// Second-generation kernels: odd size, stride 1 or 2, and with stride 2 a
// size of 3 (or 1 when `stride2_allows_1`).
void v2_kernel(int size, int stride, bool stride2_allows_1);
// Max pooling: the window is above 0 and the stride not above it.
void max_pooling(int window, int stride);
// Second-generation pooling rules on "pool_type", "pool_size" and
// "pool_stride".
void v2_pooling(const LayerParams& params);
// Refuses window values that do not fit a signed 8-bit value.
void pooling_fits_8_bits(int window, int stride);

// Kernels of the first generation: positive and odd, else "Parameter
// <key> must be strictly positive and odd.".
void odd_kernel(int value, const char* key);
// Convolution strides: at least 1 on the full value and on the low 8 bits
// that the hardware keeps, else "<key> must be strictly positive.".
void positive_stride(int stride, const char* key);
// An input size: 0 gives "Parameter <name> cannot be 0.", a negative value
// "Parameter <name> must be strictly positive.".
uint32_t input_size(int value, const char* name);

}  // namespace layer_checks
}  // namespace lumeq
