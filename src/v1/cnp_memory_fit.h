// Whether a convolution's pieces fit the memories of a first-generation
// CNP, and the layer parameters the convolution splitter works with. The
// compatibility checker answers the mapper's fit queries with these, and
// the register images and memory sizes use the same sizing functions.
#pragma once

#include <cstdint>

#include "mapping/hardware_constraints.h"
#include "mapping/np_split_params.h"
#include "model/layer.h"

namespace lumeq {
namespace v1 {

// Bytes of one input row of one channel packed at `bits` bits.
uint32_t get_cnp_channel_container_size(uint32_t width, uint8_t bits);

// 32-bit words of `height` input rows whose channels take `container` bytes
// each, a row padded to whole words.
uint32_t get_cnp_input_sram_size(uint32_t container, uint32_t channels, uint32_t height);

// Does an input piece of height x width x channels at `bits` bits fit the
// CNP input memory as one buffer, or as each of two buffers.
bool is_cnp_input_fit_single_buffer(const HardwareConstraints& constraints, uint32_t height, uint32_t width,
                                    uint32_t channels, uint8_t bits);
bool is_cnp_input_fit_dual_buffer(const HardwareConstraints& constraints, uint32_t height, uint32_t width,
                                  uint32_t channels, uint8_t bits);

// Weight words that `filters` filters of a Convolutional or
// SeparableConvolutional layer take on one CNP, raised to a multiple of 16
// when the block needs the XL configuration header. Throws
// std::invalid_argument "Unexpected layer type for CNP" for another layer.
uint32_t get_weights_size(const Layer& layer, uint32_t filters);

// Whether those weights fit one CNP's weight memory (a standard
// convolution also at most 1023 x 4 words per input channel).
bool check_weights_size_fit_cnp(const HardwareConstraints& constraints, const Layer& layer, uint32_t filters);

// The splitter's view of a layer: margins of half the kernel on each side,
// the pooling and the filters.
NpSplitParamsInterface cnp_np_split_params(const LayerParams& params);

}  // namespace v1
}  // namespace lumeq
