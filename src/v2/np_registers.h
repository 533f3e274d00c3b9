// The register image of a v2 NP: its default words and the configuration
// that every CNP and TNP-B layer writes (geometry, bit widths, merge inputs,
// dual outputs, pooling).
//
// A CNP or TNP-B register builder calls, per NP and in this order:
// default_np_regs, format_cnp_tnp_common_config_registers, its own fields,
// format_cnp_pooling_registers (CNPs only), then the routing writers of
// mesh_routing.h.
#pragma once

#include <cstdint>
#include <vector>

#include "layers/calculated_params.h"
#include "mapping/hw_component.h"
#include "mapping/np_split.h"
#include "model/layer_enums.h"
#include "model/shape.h"
#include "v2/layer_mapping_view.h"
#include "v2/np_register_fields.h"

namespace lumeq {
namespace v2 {

// Virtual layer index written into the images of the NPs a pass leaves
// unused.
constexpr uint8_t kUnusedNpLayerIndex = 0xFE;

// A new image for `component`. `layer_index` (at most 255, else the
// overflow message) goes to word 3 bits 24..31, or kUnusedNpLayerIndex when
// `unused`; `merge_add` is the is_add flag of the layer's merge record.
NpRegisters default_np_regs(const hw::Component& component, uint32_t layer_index, bool unused, bool merge_add);

// The configuration shared by CNP and TNP-B NPs: buffer and activation
// modes, bit widths, the NP's split geometry, kernel, start neuron and
// filters; then, when `merge_registers` is set, format_merge_layer_registers.
// `next_layer_format` asks the NP to lay its output out for the next layer.
void format_cnp_tnp_common_config_registers(NpRegisters* regs, const NpSplitInterface& split, int kernel_size,
                                            int kernel_stride, ActivationType activation, uint32_t start_neuron,
                                            uint32_t filters, uint8_t weight_bits,
                                            const std::vector<hw::Component>& components, bool single_buffer,
                                            bool transposed, uint8_t input_bits, uint8_t output_bits,
                                            const MergeView* merge, const hw::Component* skipdma_load,
                                            const std::vector<hw::Component>& second_output_components,
                                            bool next_layer_format, bool merge_registers);

// The merge-input words (52, 53) and, for a dual-output layer, the second
// output's words (1, 47, 48). Without a merge record only word 52 bit 7 is
// set. Throws std::runtime_error "Skip DMA load should not be null." for a
// merge record without skip-DMA load, std::invalid_argument for a
// dual-output layer without second-output components.
void format_merge_layer_registers(NpRegisters* regs, const std::vector<hw::Component>& components,
                                  const MergeView* merge, const hw::Component* skipdma_load,
                                  const std::vector<hw::Component>& second_output_components);

// Pool size and stride, the pooling-window flag, the pooling pads that
// apply at the edges of this NP's partition of `input` and the max-pooling
// input mode of a CNP.
void format_cnp_pooling_registers(NpRegisters* regs, const Shape& input, const NpSpace& partition, uint8_t pool_size,
                                  uint8_t pool_stride, bool pool_flag, const PaddingParams& pads, bool max_pool);

// The pads of a pooling geometry as format_cnp_pooling_registers takes them
// (negative pads count as 0).
PaddingParams pooling_pads(const PoolingCalculatedParams& params);

// Fills `params` with the neutral pooling of a width x height output
// (strides 1, no pads, not global); returns 1, the pool size to use.
uint32_t get_no_pooling_params(PoolingCalculatedParams* params, uint32_t width, uint32_t height);

}  // namespace v2
}  // namespace lumeq
