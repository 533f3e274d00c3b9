// The input and output values a hardware program carries for the host: how
// inputs are quantized and fed, how outputs are turned back into values.
#pragma once

#include <cstdint>
#include <vector>

namespace lumeq {

class Layer;

namespace io {

// From the first layer of a hardware sequence.
uint8_t input_bits(const Layer& first);
bool input_sign(const Layer& first);
bool input_channels_first(const Layer& first);
// Empty unless the first layer is a Quantizer.
std::vector<float> format_input_scales(const Layer& first);
std::vector<uint8_t> format_input_zero_points(const Layer& first);

// From the last layer of a hardware sequence; empty when the outputs need no
// conversion.
std::vector<float> format_output_scales(const Layer& last);
std::vector<int32_t> format_output_shift(const Layer& last);

}  // namespace io
}  // namespace lumeq
