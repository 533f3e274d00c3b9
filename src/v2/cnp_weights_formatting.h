// The weight memory image of a v2 CNP: 100-bit weight words carried as
// three 32-bit words (96 bits, target Weights1) or as two 50-bit halves in
// four 32-bit words (target Weights0). Ordinary convolutions (Conv2D,
// Conv2DTranspose; weights (kernel x, kernel y, input channel, filter)) keep
// one channel container of all the NP's filters per input channel;
// depthwise convolutions (weights (kernel x, kernel y, 1, channel)) one
// unit per channel. Dimension 0 of the weights is the kernel size K.
//
// `weights_bits` 8 selects the 8-bit formats, any other value the 4-bit
// ones. Unknown kernel sizes throw std::runtime_error: "ch_cont_size:
// Unexpected kernel size." (8-bit sizes and formatters), "Unsupported
// kernel size." (4-bit ordinary), "Invalid kernel size." (4-bit depthwise),
// "cnp_weight_format: Unexpected kernel size." (DMA targets).
#pragma once

#include <cstdint>
#include <vector>

#include "model/dense.h"
#include "program/dma_target.h"

namespace lumeq {
namespace v2 {

// Weight words of one channel container holding `filters` filters.
uint32_t conv2d_ch_cont_100b_size(uint32_t kernel_size, uint32_t filters, uint8_t weights_bits);
uint32_t conv2d_8bit_ch_cont_100b_size(uint32_t kernel_size, uint32_t filters);
uint32_t conv2d_4bit_ch_cont_100b_size(uint32_t kernel_size, uint32_t filters);

// Weight words of `channels` channel containers.
uint32_t conv2d_cnp_formatted_weight_100b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels,
                                               uint8_t weights_bits);
uint32_t conv2d_cnp_formatted_4bit_weight_100b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels);

// Length of the image format_conv2d_cnp_weights returns: 8-bit images that
// need an XL block are padded to a multiple of 16 words.
uint32_t conv2d_cnp_formatted_weight_32b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels,
                                              uint8_t weights_bits);
uint32_t conv2d_cnp_formatted_4bit_weight_32b_size(uint32_t kernel_size, uint32_t filters, uint32_t channels);

// Weight words of `channels` depthwise channels.
uint32_t dwc_ch_cont_100b_size(uint32_t kernel_size, uint32_t channels, uint8_t weights_bits);
uint32_t dwc_4bit_ch_cont_100b_size(uint32_t kernel_size, uint32_t channels);

// 32-bit words the memory sizer reserves for `channels` depthwise channels:
// 8-bit images needing an XL block and every 4-bit size are padded to a
// multiple of 16 words.
uint32_t dwc_cnp_formatted_weight_32b_size(uint32_t kernel_size, uint32_t channels, uint8_t weights_bits);
uint32_t dwc_cnp_formatted_4bit_weight_32b_size(int32_t kernel_size, uint32_t channels);

// The DMA target of a layer's weight images.
dma::Target conv2d_dma_target(uint32_t kernel_size, uint8_t weights_bits);
dma::Target dwc_dma_target(uint32_t kernel_size, uint8_t weights_bits);

// The image of filters first_filter .. first_filter + filters - 1 of every
// input channel. Throws std::invalid_argument when the tensor is not four
// dimensional, its kernel is not square or it lacks a filter asked for.
std::vector<uint32_t> format_conv2d_cnp_weights(const Dense& weights, uint32_t first_filter, uint32_t filters,
                                                uint8_t weights_bits);
// The 4-bit form: the low 4 bits of each weight, unchecked.
std::vector<uint32_t> format_conv2d_4bit_weights(const Dense& weights, uint32_t first_filter, uint32_t filters);

// The image of channels first_channel .. first_channel + channels - 1.
std::vector<uint32_t> format_depthwise_conv_cnp_weights(const Dense& weights, uint32_t first_channel,
                                                        uint32_t channels, uint8_t weights_bits);
// The 4-bit form: exactly 2, 6 or 14 words per channel for K = 3, 5, 7;
// panics with "%d cannot fit in a %d bits signed integer." for a weight
// outside -8..7.
std::vector<uint32_t> format_depthwise_conv_cnp_4bit_weights(const Dense& weights, uint32_t first_channel,
                                                             uint32_t channels);

}  // namespace v2
}  // namespace lumeq
