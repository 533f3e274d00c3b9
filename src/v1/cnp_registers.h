// The register images of the CNPs of a first-generation Convolutional or
// SeparableConvolutional layer: the geometry of each NP's share of the
// layer, its bit widths, pooling and weight-memory layout, then its routing
// and reconfiguration words.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "mapping/hw_ident.h"
#include "mapping/np_space.h"
#include "mapping/np_split.h"
#include "model/layer.h"
#include "model/shape.h"
#include "program/register_field.h"
#include "v1/layer_routing.h"

namespace lumeq {
namespace v1 {

// Word 1
constexpr RegDetail REG1_RESERVED_4{4, 1};
constexpr RegDetail REG1_CNP_MODE{5, 2};  // both bits set on a CNP
constexpr RegDetail REG1_RESERVED_7{7, 1};
constexpr RegDetail REG1_RESERVED_20{20, 2};
constexpr RegDetail REG1_SINGLE_BUFFER{22, 1};
// Word 3
constexpr RegDetail REG3_INPUT_BITS{0, 2};  // input bits / 2
constexpr RegDetail REG3_WEIGHT_MODE{2, 2};  // 2: 4-bit standard, 1: separable
constexpr RegDetail REG3_SEPARABLE{2, 1};
constexpr RegDetail REG3_DW_WEIGHT_BITS{4, 2};  // weight bits / 2
constexpr RegDetail REG3_PW_WEIGHT_BITS{8, 2};
constexpr RegDetail REG3_ACT_BITS{12, 2};  // act_bits / 2
constexpr RegDetail REG3_ACTIVATION{15, 1};
constexpr RegDetail REG3_COMPONENTS{16, 8};
constexpr RegDetail REG3_LAYER_INDEX{24, 8};
// Word 4 (bits 0-17: REG4_INPUT_SRAM_SIZE)
constexpr RegDetail REG4_CNP_INPUT{31, 1};
// Word 8: the NP's part of the input and the offset of its window
constexpr RegDetail REG8_HEIGHT{0, 11};
constexpr RegDetail REG8_WINDOW_DY{12, 4};  // signed
constexpr RegDetail REG8_WIDTH{16, 11};
constexpr RegDetail REG8_WINDOW_DX{28, 4};  // signed
// Word 9: the window origin and the stride phases
constexpr RegDetail REG9_WINDOW_Y{0, 12};
constexpr RegDetail REG9_Y_PHASE{12, 1};
constexpr RegDetail REG9_WINDOW_X{16, 12};
constexpr RegDetail REG9_X_PHASE{28, 1};
// Word 10: the window size
constexpr RegDetail REG10_I_SIZE_CUT{0, 11};
constexpr RegDetail REG10_J_SIZE_CUT{16, 11};
// Word 11
constexpr RegDetail REG11_ICONT_SIZE{0, 8};
constexpr RegDetail REG11_CHANNEL_WEIGHTS{12, 10};  // weight words per input channel / 4
// Word 20
constexpr uint32_t REG_CNP1 = 20;
constexpr RegDetail CNP1_PW_ROWS{0, 7};  // separable: pointwise rows per input channel
constexpr RegDetail CNP1_CONV_STRD{8, 1};
constexpr RegDetail CNP1_FILTERS_1X1{16, 11};
constexpr RegDetail CNP1_KERNEL_TYPE{28, 3};
// Word 21: filters of a standard convolution with a larger kernel
constexpr RegDetail REG21_FILTERS_MULTIBIT{0, 11};
constexpr RegDetail REG21_FILTERS_1BIT{16, 11};
// Word 22
constexpr RegDetail REG22_RESERVED_0{0, 11};
constexpr RegDetail REG22_DW_WORDS{16, 14};  // separable: depthwise rows
// Word 24: first pooled output of the NP
constexpr uint32_t REG_CNP4 = 24;
constexpr RegDetail CNP4_OB_I_ORIG{0, 12};
constexpr RegDetail CNP4_OB_J_ORIG{16, 12};
// Word 25: pooled outputs of the NP
constexpr RegDetail REG25_OB_I_SIZE{0, 10};
constexpr RegDetail REG25_OB_J_SIZE{16, 8};
// Word 26
constexpr RegDetail REG26_START_NEURON{0, 11};
constexpr RegDetail REG26_FILTERS{16, 11};
// Word 27: pooling
constexpr RegDetail REG27_POOL_SIZE{0, 3};
constexpr RegDetail REG27_POOL_STRIDE{4, 3};
constexpr RegDetail REG27_GLOBAL_POOL{8, 1};
constexpr RegDetail REG27_POOL_PAD_RIGHT{12, 1};
constexpr RegDetail REG27_POOL_PAD_LEFT{13, 1};
constexpr RegDetail REG27_POOL_PAD_BOTTOM{14, 1};
constexpr RegDetail REG27_POOL_PAD_TOP{15, 1};
// Word 28: input memory layout
constexpr RegDetail REG28_ROW_WORDS{0, 14};
constexpr RegDetail REG28_CONTAINER{16, 9};
// Word 29
constexpr RegDetail REG29_RESERVED_0{0, 1};
constexpr RegDetail REG29_FILTER_GROUPS{16, 8};  // groups of 8 filters

// Words 1, 3, 4, 8-11, 20, 24-26, 28, 29 and the learning enable of word 36
// for one NP computing `filters` filters from `start_neuron` over the
// partition `partition` of the input, reading `window`.
void format_cnp_common_config_registers(std::vector<uint32_t>* regs, const Shape& input_shape, uint8_t layer_index,
                                        uint8_t input_bits, int kernel, int stride, const PaddingParams& padding,
                                        bool activation, int act_bits, const NpSpace& partition,
                                        const NpSpace& window, uint32_t pool_window, uint8_t pool_stride,
                                        const PaddingParams& pool_padding, uint32_t filters, uint32_t start_neuron,
                                        uint32_t component_count, bool single_buffer);

// Word 27.
void format_cnp_common_pooling_registers(std::vector<uint32_t>* regs, const Shape& input_shape,
                                         const NpSpace& partition, uint8_t pool_window, uint8_t pool_stride,
                                         bool global, const PaddingParams& pool_padding);

using NpRegisterImages = std::map<hw::Ident, std::vector<uint32_t>>;

// The image of every component of a Convolutional layer (a
// SeparableConvolutional one) whose ident is not in `nps`. `next` and
// `next_routing` name the next pass's first layer, both null when there is
// none; an NP it reuses gets the reconfiguration words. `ib_spikes` sets
// the input-spike flag, `mesh_flag` is the routing's mesh flag.
// Throws std::bad_cast for a layer of another class; field overflows panic
// with their messages; errors of the weight formatting pass through.
NpRegisterImages conv_layer_registers(const Layer& layer, const LayerRouting& routing, const Layer* next,
                                      const LayerRouting* next_routing, bool ib_spikes, bool mesh_flag,
                                      const std::vector<hw::Ident>& nps);
NpRegisterImages sep_conv_layer_registers(const Layer& layer, const LayerRouting& routing, const Layer* next,
                                          const LayerRouting* next_routing, bool ib_spikes, bool mesh_flag,
                                          const std::vector<hw::Ident>& nps);

}  // namespace v1
}  // namespace lumeq
