// Weights of the buffered temporal convolutions (BufferTempConv and
// DepthwiseBufferTempConv) in the weight memory of one TNP-B neural
// processor, and the sizes of that memory.
//
// The unit of TNP-B weight memory is the 100-bit word, carried in a
// configuration block as three 32-bit words: twelve 8-bit weights, payload
// byte k in bits 8 * (k % 4) of 32-bit word k / 4. An NP computes the
// filters (depthwise: the channels) first to first + n - 1.
#pragma once

#include <cstdint>
#include <vector>

#include "model/dense.h"

namespace lumeq {
namespace v2 {

// Filters of one weight row that share a container of two 100-bit words.
constexpr uint32_t kTnpBFiltersPerContainer = 24;

// BufferTempConv: 100-bit words one weight row (one input channel at one
// FIFO position) of n filters takes: 2 * ceil(n / 24).
uint32_t buffer_temp_conv_ch_cont_100b_size(uint32_t n);

// BufferTempConv: weight memory of an NP in 100-bit words, with room for
// fifo_size + 1 FIFO positions of `channels` input channels.
uint32_t buffer_temp_conv_tnp_formatted_weight_100b_size(uint32_t fifo_size, uint32_t n, uint32_t channels);

// BufferTempConv: 32-bit words of the formatted block of `rows` weight rows
// (fifo_size * channels), raised to a multiple of 16 when the block needs
// the XL form.
uint32_t tnp_b_buffer_temp_conv_formatted_weight_32b_size(uint32_t n, uint32_t rows);

// The weights of filters first to first + n - 1 of a BufferTempConv
// ("weights": int8 of shape (1, 1, fifo_size * C, filters), row t * C + c
// for FIFO position t and input channel c), read through its strides. Per
// input channel, per FIFO position, the row as containers of 24 filters.
// Panics when the elements are not signed bytes; throws
// std::invalid_argument for a tensor that is not four-dimensional, a
// fifo_size of 0 or filters beyond the tensor's.
std::vector<uint32_t> format_tnp_b_buffer_temp_conv_weights(const Dense& weights, uint32_t fifo_size, uint32_t first,
                                                            uint32_t n);

// DepthwiseBufferTempConv: weight memory of an NP in 100-bit words.
uint32_t depthwise_buffer_temp_conv_tnp_formatted_weight_100b_size(uint32_t fifo_size, uint32_t n);

// DepthwiseBufferTempConv: 32-bit words of the formatted block, raised to a
// multiple of 16 when the block needs the XL form.
uint32_t depthwise_buffer_temp_conv_formatted_weight_32b_size(uint32_t fifo_size, uint32_t n);

// The weights of channels first to first + n - 1 of a
// DepthwiseBufferTempConv ("weights": int8 of shape (1, 1, fifo_size,
// channels)): channel i takes 100-bit word i, its taps in bytes 0 to
// fifo_size - 1. Panics when the elements are not signed bytes; throws
// std::invalid_argument for a tensor that is not four-dimensional, more taps
// than a word holds or channels beyond the tensor's.
std::vector<uint32_t> format_tnp_b_depthwise_buffer_temp_conv_weights(const Dense& weights, uint32_t first,
                                                                      uint32_t n);

}  // namespace v2
}  // namespace lumeq
