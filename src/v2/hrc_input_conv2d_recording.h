// The program of an InputConv2D layer on the v2 input convolution block
// (HRC): its five configuration registers, its colour weight SRAMs, its
// output-stage SRAM and, for a look-up-table activation, its look-up-table
// SRAM, all addressed to hw::HRC_IDENT.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/device.h"
#include "layers/calculated_params.h"
#include "model/dense.h"
#include "model/layer.h"
#include "model/layer_enums.h"
#include "model/shape.h"
#include "program/program_record.h"
#include "program/register_field.h"

namespace lumeq {
namespace v2 {

// Fields of the HRC SRAM select register: which SRAM the next HrcSram block
// writes.
constexpr RegDetail HRC_SRAM_SELECT_R{0, 1};
constexpr RegDetail HRC_SRAM_SELECT_G{1, 1};
constexpr RegDetail HRC_SRAM_SELECT_B{2, 1};
constexpr RegDetail HRC_SRAM_SELECT_LUT{29, 1};
constexpr RegDetail HRC_SRAM_SELECT_ACT{31, 1};

// Words of the HRC register image.
constexpr uint32_t kHrcRegisterWords = 5;

// SRAM words the layer needs: its three weight images and its output stage,
// brought up to a multiple of 16 when they need the XL form.
uint32_t get_hrc_sram_size(const Layer& layer);

// Fills the five-word register image (created as 1, 0, 0, 0, 0): kernel,
// output width, activation, channels, padding, pooling, strides, padding
// values, convolution pads and filters. Throws std::runtime_error for a
// kernel, output width, channel count, padding or pooling the HRC does not
// run; panics with the overflow message for a value wider than its field.
void configure_hrc_registers(std::vector<uint32_t>* registers, uint32_t kernel_size, uint8_t output_bits,
                             ActivationType activation, const Shape& input_shape, Padding padding, PoolType pool_type,
                             int pool_size, int pool_stride, uint32_t kernel_stride, const Dense& padding_value,
                             const ConvolutionalCalculatedParams& conv, uint32_t filters);

// The 2048 entries of an int32 look-up table as 14-bit two's-complement
// words. Throws std::runtime_error "Wrong size for LUT." for another size or
// no table; panics with "%d cannot fit in a %d bits signed integer." for an
// entry outside -8192..8191.
std::vector<uint32_t> format_lut_values_for_hrc(const Dense* lut_values);

// Selects the SRAM of `select`, then writes `words` into it; records
// nothing for empty words.
void record_program_hrc_sram(program::Record* record, const RegDetail& select, const std::vector<uint32_t>& words);

// The whole HRC record of an InputConv2D layer. `device` gives the hardware
// version.
std::unique_ptr<program::Record> record_program_input_conv2d_layer(const Device& device, const Layer& layer);

}  // namespace v2
}  // namespace lumeq
