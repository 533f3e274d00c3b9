// The top-level register block of the accelerator, offsets from the
// driver's top_level_reg().
#pragma once

#include <cstdint>

namespace lumeq {

constexpr uint32_t TOP_HW_VERSION = 0x00000;
constexpr uint32_t TOP_CONTROL = 0x00004;
constexpr uint32_t TOP_FNP2_ADDR = 0x00010;  // + 4 x NP id
constexpr uint32_t TOP_EVENT_DMA = 0x20000;
constexpr uint32_t TOP_HRC_DMA = 0x28000;
constexpr uint32_t TOP_CONFIG_DMA = 0x30000;
constexpr uint32_t TOP_EPG_WINDOW = 0x40000;
constexpr uint32_t TOP_PROGRAM_LOADED = 0x70000;
constexpr uint32_t TOP_INPUT_MASK = 0x70004;
constexpr uint32_t TOP_ANOMALY_STATUS = 0x7000C;
constexpr uint32_t TOP_ANOMALY_ACK = 0x70010;

// TOP_CONTROL bits.
constexpr uint32_t TOP_CONTROL_MULTI_PASS = 1u << 1;
constexpr uint32_t TOP_CONTROL_MULTI_PASS_AUX = 1u << 2;
constexpr uint32_t TOP_CONTROL_NP_RESET = 1u << 8 | 1u << 10;
constexpr uint32_t TOP_CONTROL_UNPROGRAM_RESET = 1u << 9 | 1u << 12;

// The small edition has no HRC input engine.
constexpr uint8_t kWispProductId = 0xB1;

}  // namespace lumeq
