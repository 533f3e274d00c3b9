// Discovery of a board's mesh from its registers.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "mapping/mesh.h"

namespace lumeq {

// Top-level mesh-information registers.
constexpr uint32_t MESH_INFO_GRID = 0x50;
constexpr uint32_t MESH_INFO_DMA = 0x54;
constexpr uint32_t MESH_INFO_EXTRA = 0x58;
constexpr uint32_t MESH_INFO_SKIPDMA = 0x64;
constexpr uint32_t MESH_INFO_HRC = 0x68;
constexpr uint32_t MESH_INFO_SRAM = 0x70;  // four words: 0x70 to 0x7C

// The decoded mesh-information registers.
struct MeshInfo {
  uint8_t rows = 0;
  uint8_t columns = 0;
  uint8_t row1_first_column = 0;
  uint8_t row2_first_column = 0;
  uint8_t nps_per_node = 0;
  bool dma_node_reserved = false;
  uint8_t dma_row = 0;
  uint8_t dma_column = 0;
  uint8_t dma_event_id = 0;
  uint8_t dma_conf_id = 0;
  uint8_t extra_row = 0;
  uint8_t extra_column = 0;
  uint8_t last_row_last_column = 0;
  uint8_t skipdma_channels = 0;
  uint16_t skipdma_columns = 0;
  bool hrc_installed = true;
  bool hrc_has_lut = false;
  std::array<uint32_t, 4> wisp_sram{};      // STSRAM, FSRAM, TSRAM, EVSRAM words
  std::array<uint32_t, 2> np_sram_bytes{};  // input, weight
};

// Every NP position the mesh information describes (column outermost, then
// row, then id), typed from its first configuration register.
std::vector<np::Info> add_nps(const MeshInfo& info, HardwareDevice* device);

// The NP types and look-up-table flag of a first configuration register.
np::Info np_info_from_register(const hw::Ident& ident, uint32_t reg, uint8_t product_id);

}  // namespace lumeq
