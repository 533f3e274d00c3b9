// The program of a first-generation input convolution (InputConvolutional)
// on the HRC block: its configuration registers, one weight SRAM per colour
// channel, the threshold/step SRAM and the start sequence, all addressed on
// the HRC identifier.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "layers/calculated_params.h"
#include "model/dense.h"
#include "model/layer.h"
#include "program/program_record.h"
#include "program/register_field.h"

namespace lumeq {

class Device;

namespace v1 {

// Select word of the HRC SRAM an image is written to.
constexpr RegDetail HRC_SRAM_SELECT_R{0, 1};
constexpr RegDetail HRC_SRAM_SELECT_G{1, 1};
constexpr RegDetail HRC_SRAM_SELECT_B{2, 1};
constexpr RegDetail HRC_SRAM_SELECT_TH_STP{31, 1};

// The record of an InputConvolutional layer: the 8 configuration words,
// the R, G and B weight images and the threshold/step image (each behind
// its SRAM select word), then the start blocks. Throws std::bad_cast for a
// layer of another class and "The layer <name> is not built." before its
// geometry is known; field overflows panic.
std::unique_ptr<program::Record> record_program_hrc_layer(const Device& device, const Layer& layer);

// SRAM words of the layer, all four images together, raised to a multiple
// of 16 when they need the XL configuration header.
uint32_t get_hrc_sram_size(const Layer& layer);

// Adds the select word (address 32) and the image (address 40) of one HRC
// SRAM; nothing for an empty image.
void record_program_hrc_sram(program::Record* record, const RegDetail& select, const std::vector<uint32_t>& image);

// The 8 configuration words of the layer.
std::vector<uint32_t> format_hrc_registers(const LayerParams& params, const ConvolutionalCalculatedParams& conv);

// Two words per threshold: the threshold as 24-bit two's complement, then
// its step unchanged. Both int32; panics "%d cannot fit in a %d bits
// signed integer." for a threshold outside 24 bits, throws
// std::invalid_argument when there are fewer steps than thresholds.
std::vector<uint32_t> format_hrc_act_step(const Dense& threshold, const Dense& steps);

}  // namespace v1
}  // namespace lumeq
