// First-generation NP memories read back from decoded program blocks, for
// tests only. Written from the first generation's weight, threshold and FNP
// memory layouts; shares no code with the library's formatters.
//
// What it offers, each decoded to plain integers in the layer's order:
// - std_weights(payload, k, filters, channels, bits): standard convolution
//   weights of 1, 2 or 4 bits, value (c, f, i, j) at ((c * filters + f) * k + i) * k + j;
//   1- and 2-bit weights come back as the bit planes say (1, -1 or 0).
// - thresholds(payload): the CNP threshold block, per filter a signed 20-bit
//   threshold and the unsigned activation step in sixteenths.
// - fnp_rows(payload, neurons, inputs, bits): the FNP memory, per neuron its
//   threshold, step, class, the two learning words and the weights.
#pragma once

#include <cstdint>
#include <vector>

namespace lumeq {
namespace decoded {
namespace v1 {

std::vector<int> std_weights(const std::vector<uint32_t>& payload, uint32_t k, uint32_t filters, uint32_t channels,
                             uint32_t bits);

// Separable convolution weights. Depthwise: kernel rows of k codes of b
// bits packed into 50-bit rows (a kernel row never straddles two), value
// (c, i, j) at (c * k + i) * k + j. Pointwise: per input channel a block of
// 48-bit rows, 48 / b codes a row, value (c, f) at c * filters + f; the
// channel blocks are equal parts of the payload.
std::vector<int> separable_depthwise(const std::vector<uint32_t>& payload, uint32_t k, uint32_t channels,
                                     uint32_t bits);
std::vector<int> separable_pointwise(const std::vector<uint32_t>& payload, uint32_t filters, uint32_t channels,
                                     uint32_t bits);

struct Threshold {
  int threshold;  // 20-bit two's complement
  uint32_t step;  // sixteenths
};
std::vector<Threshold> thresholds(const std::vector<uint32_t>& payload);

struct FnpRow {
  int threshold;
  uint32_t step;
  uint32_t class_number;  // word 1 bits 20-29
  uint32_t word2, word3;  // the learning words as stored
  std::vector<int> weights;
};
std::vector<FnpRow> fnp_rows(const std::vector<uint32_t>& payload, uint32_t neurons, uint32_t inputs, uint32_t bits);

}  // namespace v1
}  // namespace decoded
}  // namespace lumeq
