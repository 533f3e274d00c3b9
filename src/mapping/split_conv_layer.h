// Cutting a convolution into parts that each fit one neural processor:
// regions of the first input's width and height times groups of filters,
// the fewest parts that satisfy the NP memories and the user's limits.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "mapping/compatibility_checker.h"
#include "mapping/hw_component.h"
#include "mapping/mapping_status.h"
#include "mapping/np_split.h"
#include "mapping/np_split_params.h"

namespace lumeq {

class Layer;

// The components of a layer (ident all zeros until placed) and whether it
// could be cut; a failed cut has no component.
using ComponentsStatus = std::pair<std::vector<hw::Component>, MappingStatus>;

// The cuts found by split_for_input_fit_sram.
struct InputFitResult {
  bool found = false;
  Split width;
  Split height;
  Split filters;
  uint32_t buffer_mode = 0;  // 1: fits as two buffers, 2: as one buffer only, 0: not found
};

// Standard and separable convolutions, Conv2D and BufferTempConv.
ComponentsStatus split_conv_layer(const Layer& layer, const CompatibilityChecker& checker, uint32_t max_height,
                                  uint32_t max_width, uint32_t max_filters, hw::Type type, bool hwpr_loopitself);
// DepthwiseConv2D and DepthwiseBufferTempConv: the filters are the channels.
ComponentsStatus split_depthwise_conv_layer(const Layer& layer, const CompatibilityChecker& checker,
                                            uint32_t max_height, uint32_t max_width, uint32_t max_filters,
                                            hw::Type type, bool hwpr_loopitself);
// Stride-2 transposed convolutions, always on CNP1 and never cut by height.
ComponentsStatus split_transposed_conv2d_layer(const Layer& layer, const CompatibilityChecker& checker,
                                               uint32_t max_height, uint32_t max_width, uint32_t max_filters,
                                               bool hwpr_loopitself);
ComponentsStatus split_transposed_dwconv2d_layer(const Layer& layer, const CompatibilityChecker& checker,
                                                 uint32_t max_height, uint32_t max_width, uint32_t max_filters,
                                                 bool hwpr_loopitself);

// One component per width part, height part and filter group, in that
// nesting order. Panics on a part with a zero dimension.
std::vector<hw::Component> create_conv_mapping(const Layer& layer, const NpSplitParamsInterface& params, Split width,
                                               Split height, Split filters, bool single_buffer, hw::Type type);

// The height cut; with max pooling, parts are multiples of its width.
Split split_conv_height(const Layer& layer, const NpSplitParamsInterface& params, uint32_t max_height);
// A filter cut, in groups of 4 for a temporal-buffer layer when asked.
Split split_conv_neurons(const Layer& layer, uint32_t total, uint32_t max, bool temporal_granularity);
// More filter parts until one part's weights fit an NP; all zero when even
// one filter per part does not fit.
Split split_for_weights_fit_ram(const Layer& layer, const CompatibilityChecker& checker, const Split& filters);
// The fewest parts, from the given cuts up, whose every input region fits an
// NP's input memory.
InputFitResult split_for_input_fit_sram(uint32_t in_channels, uint8_t input_bits, const NpSplitParamsInterface& params,
                                        const CompatibilityChecker& checker, const Split& height, const Split& width,
                                        const Split& filters, uint32_t fifo_size, hw::Type type,
                                        bool hwpr_loopitself, uint32_t add_pksram_shift, bool split_channels,
                                        bool allow_height_split, bool temporal);

namespace v2 {

// Input memory words held back for a layer fed by an Add: 512, else 0.
uint32_t get_add_pksram_shift(const Layer& layer);

}  // namespace v2
}  // namespace lumeq
