// The routing and partial-reconfiguration words of a first-generation NP
// register image: where the NP's output goes, where its input comes from,
// the position of an NP for the configuration DMA, and how the NP is set up
// again for the next pass's layer that reuses it. Every writer changes the
// 50-word image in place and panics with the field overflow message for a
// value too wide for its field (the image may then be partly written).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "mapping/hw_component.h"
#include "model/layer.h"
#include "program/register_field.h"
#include "v1/layer_routing.h"

namespace lumeq {
namespace v1 {

// Word 2
constexpr RegDetail REG2_IB_SPIKES{7, 1};
// Word 4 and word 14: input buffer size, 32-bit words.
constexpr RegDetail REG4_INPUT_SRAM_SIZE{0, 18};
constexpr RegDetail REG14_INPUT_SRAM_SIZE{0, 18};
// Word 32
constexpr RegDetail REG32_RECONFIG_EN{0, 1};
constexpr RegDetail REG32_RECONFIG_FNP{1, 1};
constexpr RegDetail REG32_RECONFIG_INPUT_EN{2, 1};
constexpr RegDetail REG32_RECONFIG_INPUT_BITS{4, 2};
constexpr RegDetail REG32_RECONFIG_LINK{24, 8};
// Word 33: input window origin
constexpr RegDetail REG33_RECONFIG_WINDOW_Y{0, 12};
constexpr RegDetail REG33_RECONFIG_WINDOW_X{16, 12};
// Word 34: input window size
constexpr RegDetail REG34_RECONFIG_HEIGHT{0, 11};
constexpr RegDetail REG34_RECONFIG_WIDTH{16, 11};
// Word 35: input memory layout (CNP), input size (FNP)
constexpr RegDetail REG35_RECONFIG_ROW_WORDS{0, 14};
constexpr RegDetail REG35_RECONFIG_CONTAINER{16, 9};
constexpr RegDetail REG35_RECONFIG_FNP_INPUTS{0, 18};
// Word 44
constexpr RegDetail REG44_P2P{0, 1};
constexpr RegDetail REG44_RESERVED_1{1, 1};
constexpr RegDetail REG44_MESH_FLAG{2, 1};
constexpr RegDetail REG44_RESERVED_16{16, 3};
constexpr RegDetail REG44_OUTPUT_EN{19, 1};
constexpr RegDetail REG44_RESERVED_20{20, 4};
constexpr RegDetail REG44_ROUTING_MODE{24, 8};
// Word 45: destinations (p2p: row, column, NP mask; else column range)
constexpr RegDetail REG45_DEST_LOW{0, 8};
constexpr RegDetail REG45_DEST_HIGH{8, 8};
constexpr RegDetail REG45_DEST_NP_MASK{20, 4};
constexpr RegDetail REG45_ROUTING{24, 8};
// Word 46: sources, laid out like word 45
constexpr RegDetail REG46_SRC_LOW{0, 8};
constexpr RegDetail REG46_SRC_HIGH{8, 8};
constexpr RegDetail REG46_SRC_NP_MASK{20, 4};
constexpr RegDetail REG46_RESERVED_30{30, 2};
// Word 47: columns of the NP and its destinations
constexpr RegDetail REG47_COL_LOW{0, 8};
constexpr RegDetail REG47_COL_HIGH{8, 8};
constexpr RegDetail REG47_RESERVED_16{16, 16};
// Word 49: position of an NP for the configuration DMA
constexpr RegDetail REG49_ROW{0, 8};
constexpr RegDetail REG49_COL{8, 8};
constexpr RegDetail REG49_NP_MASK{16, 4};

// The smallest input buffer an NP takes when the next pass's layer on it
// runs on an FNP.
constexpr uint32_t kFnpReconfigMinInputWords = 0x2501;

// (lowest, highest) column of a component list; (1, 1) for the HRC alone,
// (0xFF, 0) for an empty list.
std::pair<uint8_t, uint8_t> column_range(const std::vector<hw::Component>& components);

// Words 44 to 47. Throws std::runtime_error "Cannot use P2P mode for
// multiple NPs." when a point-to-point side does not hold exactly one
// component.
void format_mesh_registers_set_output_to_NPs(std::vector<uint32_t>* regs, const std::vector<hw::Component>& sources,
                                             const std::vector<hw::Component>& own,
                                             const std::vector<hw::Component>& destinations, uint8_t routing,
                                             bool sources_p2p, bool p2p, bool mesh_flag);

// Word 49 from the identifier's row, column and NP mask.
void format_mesh_cfg_dma_reg(std::vector<uint32_t>* regs, const hw::Ident& ident);

// Word 2 bit 7.
void set_ib_spikes(std::vector<uint32_t>* regs);

// Words 32 to 35 and the input buffer size of words 4 and 14, for the
// layer `next` of the next pass whose component `component` runs on the NP
// being programmed; `next_routing` is that layer's routing. Throws
// std::invalid_argument for a CNP component without its split part.
void update_partial_reconfig_regs(std::vector<uint32_t>* regs, const Layer& next, const LayerRouting& next_routing,
                                  const hw::Component& component);

// update_partial_reconfig_regs with the first component of `next` on the NP
// `ident`; nothing when `next` is null or does not run on that NP.
void reconfigure_for_next(std::vector<uint32_t>* regs, const hw::Ident& ident, const Layer* next,
                          const LayerRouting* next_routing);

}  // namespace v1
}  // namespace lumeq
