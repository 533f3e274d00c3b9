// Second-generation NP contents read back from decoded program blocks, for
// tests only. Written from the register field tables and memory layouts of
// the second generation; shares no code with the library's formatters.
//
// What it offers:
// - np_field(image, name): one named field of a 64-word NP register image
//   (the named REG/CNP/PR1 fields and the unnamed ones under descriptive
//   names; np_fields() lists them all).
// - blocks_by_np(record): the blocks of one record grouped by destination NP.
// - Decoders of memory images to plain integers, in the layer's logical
//   order: CNP weights (8-bit ordinary and depthwise), TNP-B weights, neuron
//   variables, byte images (input and merge shifts), FNP memory and the HRC
//   output-stage records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/program_decoder.h"

namespace lumeq {
namespace decoded {
namespace v2 {

struct RegField {
  const char* name;
  uint32_t word, bit, width;
};
const std::vector<RegField>& np_fields();
// Throws std::out_of_range for an unknown name.
uint32_t np_field(const std::vector<uint32_t>& image, const std::string& name);
uint32_t bits(uint32_t word, uint32_t first, uint32_t width);

using NpKey = std::tuple<uint8_t, uint8_t, uint8_t>;  // column, row, id
// Blocks addressed to NPs (the NP-select bits), per NP in block order.
std::map<NpKey, std::vector<const Block*>> blocks_by_np(const Record& record);
// The first block of that target code, or null.
const Block* find_block(const std::vector<const Block*>& blocks, uint8_t code);

// 8-bit ordinary convolution weights of an NP holding `filters` filters of
// `channels` input channels: value (c, f, y, x) at ((c * filters + f) * K + y) * K + x.
std::vector<int> conv_weights8(const std::vector<uint32_t>& payload, uint32_t kernel, uint32_t filters,
                               uint32_t channels);
// 4-bit ordinary convolution weights, same order as conv_weights8: nibble
// streams in the four-word form (halves of 48 bits for kernels 1 and 3, 50
// for 5 and 7).
std::vector<int> conv_weights4(const std::vector<uint32_t>& payload, uint32_t kernel, uint32_t filters,
                               uint32_t channels);
// 4-bit depthwise weights, same order as depthwise_weights8: one stream of
// 50-bit halves, a kernel row never straddling two, each channel starting a
// new half when the next kernel would not fit.
std::vector<int> depthwise_weights4(const std::vector<uint32_t>& payload, uint32_t kernel, uint32_t channels);
// 8-bit depthwise weights of `channels` channels: (i, y, x) at (i * K + y) * K + x.
std::vector<int> depthwise_weights8(const std::vector<uint32_t>& payload, uint32_t kernel, uint32_t channels);
// TNP-B weights: (c, t, f) at (c * fifo + t) * filters + f.
std::vector<int> buffer_temp_weights(const std::vector<uint32_t>& payload, uint32_t fifo, uint32_t filters,
                                     uint32_t channels);
// Depthwise TNP-B weights: (i, t) at i * fifo + t.
std::vector<int> depthwise_buffer_temp_weights(const std::vector<uint32_t>& payload, uint32_t fifo,
                                               uint32_t channels);

// One neuron's two-word variable record.
struct NeuronVariables {
  int output_scale, bias, bias_shift, output_shift, max_value_shift, activation_shift, activation_scale, max_value;
};
std::vector<NeuronVariables> neuron_variables(const std::vector<uint32_t>& payload);

// Byte k of a little-endian word image, for k < n.
std::vector<int> bytes(const std::vector<uint32_t>& payload, uint32_t n);

// One FNP memory record: two words of variables, then the w-bit weights of
// `positions` input positions (padding positions included).
struct FnpNeuron {
  int bias, bias_shift, max_value, max_value_shift, output_scale, output_shift;
  std::vector<int> weights;
};
std::vector<FnpNeuron> fnp_memory(const std::vector<uint32_t>& payload, uint32_t neurons, uint32_t words_per_neuron,
                                  uint32_t weight_bits, uint32_t positions);

}  // namespace v2
}  // namespace decoded
}  // namespace lumeq
