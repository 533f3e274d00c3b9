// The memories of a fully connected processor (FNP) running a Dense1D layer:
// the FNP memory, one record per neuron (two words of variables, then the
// neuron's weights laid out like the FNP input), and the input-shift image.
#pragma once

#include <cstdint>
#include <vector>

#include "model/dense.h"
#include "model/layer.h"
#include "model/shape.h"
#include "program/register_field.h"
#include "v2/fnp_input_geometry.h"

namespace lumeq {
namespace v2 {
namespace fnp {

// Fields of word 0 of a neuron record.
constexpr RegDetail MAX_VALUE{16, 8};
constexpr RegDetail MAX_VALUE_SHIFT{24, 8};

}  // namespace fnp

// Words of one neuron record: the two variable words, then the weights of
// every input position of the layout at `weights_bits` bits each. Throws
// std::runtime_error "Unsupported padding." for InvalidPadding.
uint32_t get_neuron_word_size(const Shape& input_shape, InputPadding padding, uint8_t input_bits,
                              uint8_t weights_bits);

// Words of the whole FNP memory: neurons (dimension 1 of `weights`) times
// get_neuron_word_size.
uint32_t get_layer_word_size(const Dense& weights, uint8_t weights_bits, const Shape& input_shape,
                             InputPadding padding, uint8_t input_bits);

// The FNP memory image of the layer: per neuron, bias, bias shift, max
// value and its shift, output scale and shift, then the weights ("weights":
// signed bytes of shape (inputs, neurons), read through its strides).
// `flatten` is set when the layer is the first one being mapped.
std::vector<uint32_t> format_fnp_ram(const Layer& layer, bool flatten, InputPadding padding, uint8_t input_bits,
                                     uint8_t weights_bits);

// The layer's FNP memory in 32-bit words as a configuration block carries
// it (brought up to a multiple of 16 when the block needs the XL form).
uint32_t get_fnp_sram_size(const Layer& layer);

// The input shifts (uint8, one per input element) laid out like the FNP
// input: one byte per element, zero bytes at the padding positions, the
// image an even number of words.
std::vector<uint32_t> format_input_shift_fnp(const Dense& input_shift, const Shape& input_shape,
                                             InputPadding padding, uint8_t input_bits);

}  // namespace v2
}  // namespace lumeq
