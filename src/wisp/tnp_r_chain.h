// What the TNP-R back end reads of the layers of a chain: their links,
// their temporal shapes and the packing of values into memory words.
#pragma once

#include <cstdint>

#include "model/layer.h"
#include "model/shape.h"

namespace lumeq {
namespace wisp {

// The first outbound layer, or null for the last layer of a model. The model
// keeps the layer alive.
const Layer* next_layer(const Layer* layer);

bool is_tnp_r_layer(const Layer& layer);
bool is_layer_of_type(const Layer& layer, LayerType type);
inline bool is_stateful_recurrent(const Layer& layer) {
  return is_layer_of_type(layer, LayerType::StatefulRecurrent);
}
inline bool is_post_processing(const Layer& layer) { return is_layer_of_type(layer, LayerType::WispPostProcessing); }

// A StatefulRecurrent layer fed by a host-side layer (input data, quantizer
// or dequantizer) rather than by another TNP-R layer.
bool is_first_stateful_recurrent(const Layer& layer);

// Dimension `index` of a shape, 0 when the shape has fewer dimensions.
uint32_t dim(const Shape& shape, size_t index);
// Time steps and channels of the first input of a temporal layer (1, T, C).
uint32_t input_timesteps(const Layer& layer);
uint32_t input_channels(const Layer& layer);
// Channels of the output of a temporal layer.
uint32_t output_channels(const Layer& layer);

// A parameter of the layer as an unsigned 32-bit number (a negative value
// reads as a large one).
uint32_t unsigned_param(const Layer& layer, const char* key);

bool is_power_of_two(uint64_t value);
// Smallest power of two not below `value` (1 for 0 and 1).
uint64_t next_power_of_two(uint64_t value);
// Smallest e >= 0 with 2^e >= value.
uint32_t ceil_log2(uint64_t value);
inline uint32_t ceil_div(uint32_t a, uint32_t d) { return (a + d - 1) / d; }

// How many values of `bits` bits share one 32-bit word. Widths outside 1..32
// have no packing on the TNP-R; they count one value to a word so that sizes
// stay defined for chains the constraints refuse anyway.
uint32_t values_per_word(uint32_t bits);

// 32-bit words of one time step of `channels` values of `bits` bits, padded
// to a power of two (1 for at most one word).
uint32_t input_step_words(uint32_t bits, uint32_t channels);

}  // namespace wisp
}  // namespace lumeq
