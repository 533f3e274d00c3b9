// Register map of one DMA engine, offsets from the engine's base.
#pragma once

#include <cstdint>

#include "program/register_field.h"

namespace lumeq {
namespace dma {

// Byte offsets from an engine's base, all multiples of 4, with gaps between some registers.
constexpr uint32_t DMA_CTRL = 0x00;
constexpr uint32_t DMA_DESC_INDEX = 0x04;
constexpr uint32_t DMA_DESC_BUFFER = 0x08;
constexpr uint32_t DMA_DESC_CFG = 0x0C;
constexpr uint32_t DMA_JOB_STATUS = 0x10;
constexpr uint32_t DMA_BUFFER_END_CFG = 0x24;
constexpr uint32_t DMA_BUFFER_END = 0x28;
constexpr uint32_t DMA_BUFFER_TIMER = 0x30;
constexpr uint32_t DMA_PASS_MODE = 0x38;
constexpr uint32_t DMA_EXTRA_DESC = 0x3C;
constexpr uint32_t DMA_MULTIPASS = 0x70;
constexpr uint32_t DMA_PASS_DESC = 0x74;
constexpr uint32_t DMA_MP_DESC_ADDR = 0x78;
constexpr uint32_t DMA_MP_DESC_ADDR_2 = 0x7C;
constexpr uint32_t DMA_MP_OUTPUT_ADDR = 0x80;
constexpr uint32_t DMA_MP_SCRATCH = 0x84;
constexpr uint32_t DMA_MP_CFG = 0x8C;
constexpr uint32_t DMA_MP_LABEL = 0x90;
constexpr uint32_t DMA_OB_CLEAR = 0x98;

// DMA_CTRL
constexpr uint32_t DMA_CTRL_RESET = 0x200;
constexpr RegDetail DMA_CTRL_ENABLE{8, 1};
constexpr RegDetail DMA_CTRL_TOGGLED{10, 1};
// INPUT_FLAG, INIT_SET_LOW, INIT_CLEARED (bits 26 to 30) and INIT_SET_HIGH together cover bits 24
// to 31 exactly.
constexpr RegDetail DMA_CTRL_INPUT_FLAG{24, 1};
constexpr RegDetail DMA_CTRL_INIT_SET_LOW{25, 1};
constexpr RegDetail DMA_CTRL_INIT_CLEARED{26, 5};
constexpr RegDetail DMA_CTRL_INIT_SET_HIGH{31, 1};
// CONFIG_MODE spans the same bits 24 to 31 as the four fields above, so writing it replaces all of
// them.
constexpr RegDetail DMA_CTRL_CONFIG_MODE{24, 8};
// DMA_DESC_INDEX
constexpr RegDetail DMA_DESC_INDEX_WRITE{16, 8};
// MULTIPASS is the low byte of DMA_DESC_INDEX and WRITE is bits 16 to 23.
constexpr RegDetail DMA_DESC_INDEX_MULTIPASS{0, 8};
// DMA_DESC_CFG
constexpr RegDetail DMA_DESC_CFG_SIZE{0, 5};
// SIZE uses bits 0 to 4 and LAST bits 16 to 23 of DMA_DESC_CFG.
constexpr RegDetail DMA_DESC_CFG_LAST{16, 8};
// DMA_JOB_STATUS
constexpr RegDetail DMA_JOB_STATUS_LAST_ID{16, 16};
// DMA_BUFFER_END_CFG
constexpr RegDetail DMA_BUFFER_END_CFG_CLEAR{0, 1};
constexpr RegDetail DMA_BUFFER_END_CFG_PIPELINE{8, 2};
constexpr RegDetail DMA_BUFFER_END_CFG_TIMER{13, 1};
constexpr RegDetail DMA_BUFFER_END_CFG_MASKS{16, 4};
// DMA_BUFFER_END
constexpr RegDetail DMA_BUFFER_END_STATUS_DESC_BURST_DONE{3, 1};
constexpr RegDetail DMA_BUFFER_END_INTS_OB{16, 1};
// The burst-done interrupt bit (19) sits 16 bits above its status bit (3) in DMA_BUFFER_END.
constexpr RegDetail DMA_BUFFER_END_INTS_DESC_BURST_DONE{19, 1};
// DMA_EXTRA_DESC
constexpr RegDetail DMA_EXTRA_DESC_ENABLE{12, 1};
// COUNT is the low byte and ENABLE bit 12, so one write can set both.
constexpr RegDetail DMA_EXTRA_DESC_COUNT{0, 8};
// DMA_PASS_DESC of an input engine
constexpr RegDetail DMA_PASS_DESC_PASSES{16, 8};
// DMA_MP_LABEL
constexpr RegDetail DMA_MP_LABEL_VALUE{16, 10};
// DMA_OB_CLEAR
constexpr RegDetail DMA_OB_CLEAR_WORDS{0, 28};
// Bit 31 lies above the 28-bit word count (bits 0 to 27), so the flag and the count share one
// write.
constexpr uint32_t DMA_OB_CLEAR_ON = 1u << 31;

// Whole-register values, written as they stand rather than through field masks.
constexpr uint32_t DMA_MULTIPASS_INPUT = 0x10031;
constexpr uint32_t DMA_PASS_MODE_MULTI = 0x60;
constexpr uint32_t DMA_MP_CFG_MULTI = 2;

}  // namespace dma
}  // namespace lumeq
