// Weights of first-generation convolutions in the weight memory of a CNP,
// and the sizes of that memory.
//
// The memory is made of rows of 48 or 50 bits; in a configuration block a
// row takes two 32-bit words, bits 0-31 in the first and the remaining bits
// in the low bits of the second. An NP holds the filters s to s + n - 1.
// Every block is a new zero-filled vector; bits no weight reaches stay 0.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/dense.h"

namespace lumeq {
namespace v1 {

// Standard convolution with 1- or 2-bit weights ("weights": int8 of shape
// (filters, channels, kernel height, kernel width), read through its
// strides). Per input channel, bit planes of whole filters: a positive
// plane (weights equal to 1) and, for 2-bit weights or a 1x1 kernel, a
// negative plane (weights equal to -1). Throws std::runtime_error "CNP:
// width and height must be equal." for a non-square kernel and
// "Unsupported kernel size" for a kernel other than 1, 3, 5 or 7; panics
// for weights that are not signed bytes; throws std::invalid_argument for a
// tensor that is not four-dimensional or filters beyond the tensor's.
std::vector<uint32_t> format_std_cnp_weights(const std::shared_ptr<const Dense>& weights, bool two_bit, uint32_t s,
                                             uint32_t n);

// Standard convolution with 4-bit weights: sign-magnitude codes (bits 0-2
// |v| mod 8, bit 3 set for v > 0), 12 to a 48-bit row for a 1x1 kernel,
// otherwise in groups of 8 filters streamed kernel row by kernel row.
// Throws std::runtime_error "Unsupported kernel size" for a kernel width
// other than 1, 3, 5 or 7, and "CNP: width and height must be equal." for
// a kernel taller than wide; otherwise as format_std_cnp_weights.
std::vector<uint32_t> format_4bits_std_cnp_weights(const Dense& weights, uint32_t s, uint32_t n);

// 32-bit words of the block of either standard format for kernel k, C
// input channels, n filters and b-bit weights; 0xFFFFFFFF for b other than
// 1, 2 or 4. Throws std::runtime_error "Unsupported kernel size" for a
// kernel other than 1, 3, 5 or 7.
uint32_t get_std_cnp_sram_size(uint32_t k, uint32_t C, uint32_t n, int b);

// Separable convolution, depthwise part ("weights": int8 of shape (1,
// channels, kernel, kernel)): b-bit two's-complement codes, kernel rows
// never split between memory rows, several kernels to a row when they fit.
// Panics for a weight outside the b-bit range.
std::vector<uint32_t> format_sep_cnp_dw_weights(const Dense& weights, int b);
// 32-bit words of the depthwise block, raised to a multiple of 16. Throws
// std::runtime_error "Unsupported kernel size" when k codes of b bits do
// not fit one row.
uint32_t get_dw_weights_sram_size(int k, uint32_t C, int b);

// Separable convolution, pointwise part ("weights_pw": int8 of shape
// (filters, channels, 1, 1)): per input channel, the codes of the NP's
// filters, 48 / b to a 48-bit row.
std::vector<uint32_t> format_sep_cnp_pw_weights(const Dense& weights_pw, int b, uint32_t s, uint32_t n);
// 48-bit rows one input channel of the pointwise block takes.
uint32_t get_nb_words_per_pw_channel(uint32_t n, int b);

// Depthwise words plus the pointwise block of C channels.
uint32_t get_sep_cnp_sram_size(uint32_t k, uint32_t C, uint32_t n, int b);

}  // namespace v1
}  // namespace lumeq
