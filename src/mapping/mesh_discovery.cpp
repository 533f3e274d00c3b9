/*
 * Reads a board's topology from its top-level mesh-information registers and builds a Mesh.
 * Mesh::discover decodes the grid, DMA and extra words into a MeshInfo and chooses the IP
 * generation from the product id. It then builds either a one-NP Wisp mesh or, for v1 and v2, a
 * mesh from add_nps, which reads each listed NP's first configuration register. Only the v2 path
 * reads the HRC flags, the skip DMAs and the NP SRAM sizes.
 */
#include "mapping/mesh_discovery.h"

#include <algorithm>
#include <stdexcept>

#include "device/hardware_device.h"
#include "drivers/register_access.h"

namespace lumeq {

namespace {

constexpr uint8_t kV2Product = 0xA2;
constexpr uint8_t kWispProduct = 0xB1;
// Each v2 skip DMA sits at row 1, id 3 of its column. Only bits 1 to 15 of the column mask are
// tested, never bit 0.
constexpr uint32_t kSkipDmaColumns = 15;
constexpr uint8_t kSkipDmaRow = 1;
constexpr uint8_t kSkipDmaId = 3;

uint8_t byte_at(uint32_t word, uint32_t shift) {
  return static_cast<uint8_t>(word >> shift);
}

bool bit(uint32_t word, uint32_t position) {
  return (word >> position & 1u) != 0;
}

// Whether the position is visited, and read, by add_nps.
bool is_listed(const MeshInfo& info, uint8_t col, uint8_t row, uint8_t id) {
  // A reserved DMA node lists none of its ids. Otherwise it lists every id except the event and
  // configuration endpoints. For example, with event 0 and conf 1 on a 4-NP node, only ids 2 and 3
  // are read.
  if (row == info.dma_row && col == info.dma_column) {
    return !info.dma_node_reserved && id != info.dma_event_id && id != info.dma_conf_id;
  }
  // The extra node is tested before the row limits, so it is listed even where they would skip it.
  if (row == info.extra_row && col == info.extra_column) return true;
  if (row == 1 && col < std::max<uint8_t>(info.row1_first_column, 1)) return false;
  if (row == 2 && col < std::max<uint8_t>(info.row2_first_column, 1)) return false;
  if (row == info.rows && col > info.last_row_last_column) return false;
  return true;
}

}  // namespace

np::Info np_info_from_register(const hw::Ident& ident, uint32_t reg, uint8_t product_id) {
  std::set<hw::Type> types;
  // Bits 4-5 give the FNP kind, where only 2 and 3 add a type. Bits 6-7 give the CNP kind, where 2
  // adds both CNP1 and CNP2. For example, 0x480 has bits 4-5 at 0, bits 6-7 at 2 and bit 10 set,
  // so it types a CNP1+CNP2 NP with a look-up table.
  switch (reg >> 4 & 3u) {
    case 2: types.insert(hw::Type::FNP2); break;
    case 3: types.insert(hw::Type::FNP3); break;
    default: break;
  }
  switch (reg >> 6 & 3u) {
    case 1: types.insert(hw::Type::CNP1); break;
    case 2: types.insert({hw::Type::CNP1, hw::Type::CNP2}); break;
    default: break;
  }
  if (product_id == kV2Product && bit(reg, 8)) types.insert(hw::Type::TNP_B);
  if (product_id == kV2Product && bit(reg, 9)) types.insert(hw::Type::TNP_R);
  return np::Info(ident, std::move(types), bit(reg, 10));
}

std::vector<np::Info> add_nps(const MeshInfo& info, HardwareDevice* device) {
  std::vector<np::Info> nps;
  const uint8_t product = device->version().product_id;
  for (unsigned col = 1; col <= info.columns; ++col) {
    for (unsigned row = 1; row <= info.rows; ++row) {
      for (unsigned id = 0; id < info.nps_per_node; ++id) {
        const hw::Ident ident(static_cast<uint8_t>(col), static_cast<uint8_t>(row), static_cast<uint8_t>(id), 0);
        // Skipped positions are never read, so the result can be shorter than columns × rows ×
        // nps_per_node.
        if (!is_listed(info, ident.col, ident.row, ident.id)) continue;
        uint32_t reg = 0;
        device->read_np_registers(&reg, ident, 1);
        nps.push_back(np_info_from_register(ident, reg, product));
      }
    }
  }
  return nps;
}

std::unique_ptr<Mesh> Mesh::discover(HardwareDevice* device) {
  const HwVersion version = device->version();
  const HardwareDriver& driver = *device->driver();
  const auto reg = [&](uint32_t offset) { return read_reg(driver, driver.top_level_reg() + offset); };

  MeshInfo info;
  const uint32_t grid = reg(MESH_INFO_GRID);
  const uint32_t dma = reg(MESH_INFO_DMA);
  const uint32_t extra = reg(MESH_INFO_EXTRA);
  info.rows = byte_at(grid, 0);
  info.columns = byte_at(grid, 8);
  info.row1_first_column = byte_at(grid, 16);
  info.row2_first_column = byte_at(grid, 24);
  info.nps_per_node = dma & 7u;
  info.dma_node_reserved = bit(dma, 4);
  info.dma_row = byte_at(dma, 8);
  info.dma_column = byte_at(dma, 16);
  // Two-bit ids from bits 24-25 and 28-29: a dma word of 0x31000000 gives event id 1 and
  // configuration id 3.
  info.dma_event_id = byte_at(dma, 24) & 3u;
  info.dma_conf_id = byte_at(dma, 28) & 3u;
  info.extra_row = byte_at(extra, 0);
  info.extra_column = byte_at(extra, 8);
  // For Quill_v2 the last row runs to the last column, and the top byte of the extra word is not
  // used.
  info.last_row_last_column = version == Quill_v2 ? info.columns : byte_at(extra, 24);

  const uint8_t product = version.product_id;
  if (product == kV2Product) {
    const uint32_t hrc = reg(MESH_INFO_HRC);
    info.hrc_installed = bit(hrc, 4);
    info.hrc_has_lut = bit(hrc, 6);
    const uint32_t skip = reg(MESH_INFO_SKIPDMA);
    info.skipdma_columns = static_cast<uint16_t>(skip);
    info.skipdma_channels = byte_at(skip, 24);
    const uint32_t input = reg(MESH_INFO_SRAM);
    const uint32_t weight = reg(MESH_INFO_SRAM + 4);
    // Throws before any mesh is built when either SRAM word is zero. Otherwise the words are
    // scaled in unsigned arithmetic: input 64 gives 128 bytes and weight 32 gives 200.
    if (input == 0 || weight == 0) throw std::runtime_error("The mesh has no SRAM.");
    info.np_sram_bytes = {input * 32u / 16u, weight * 100u / 16u};
  } else if (product == kWispProduct) {
    info.hrc_installed = false;
    for (uint32_t i = 0; i < info.wisp_sram.size(); ++i) info.wisp_sram[i] = reg(MESH_INFO_SRAM + 4 * i);
  }

  const hw::Ident dma_event(info.dma_column, info.dma_row, info.dma_event_id, 0);
  const hw::Ident dma_conf(info.dma_column, info.dma_row, info.dma_conf_id, 0);
  std::optional<np::Info> hrc;
  // v1 products enter neither branch above and keep MeshInfo's defaults, so their mesh gets an HRC
  // without a look-up table.
  if (info.hrc_installed) hrc = np::Info::hrc(info.hrc_has_lut);

  if (product == kWispProduct) {
    // A Wisp mesh holds one TNP_R NP at a default ident, and the mesh positions are not walked.
    auto mesh = std::make_unique<Mesh>(IpVersion::wisp, dma_event, dma_conf, hrc,
                                       std::vector<np::Info>{np::Info(hw::Ident(), {hw::Type::TNP_R}, false)});
    mesh->np_sram_size.stsram_32b_size = info.wisp_sram[0];
    mesh->np_sram_size.fsram_64b_size = info.wisp_sram[1];
    mesh->np_sram_size.tsram_51b_size = info.wisp_sram[2];
    mesh->np_sram_size.evsram_32b_size = info.wisp_sram[3];
    return mesh;
  }
  if (product == kV2Product) {
    std::vector<np::Info> skip_dmas;
    for (uint32_t i = 1; i <= kSkipDmaColumns; ++i) {
      if (!bit(info.skipdma_columns, i)) continue;
      skip_dmas.emplace_back(hw::Ident(static_cast<uint8_t>(i), kSkipDmaRow, kSkipDmaId, info.skipdma_channels),
                             std::set<hw::Type>{hw::Type::SKIP_DMA_STORE, hw::Type::SKIP_DMA_LOAD}, false);
    }
    auto mesh = std::make_unique<Mesh>(IpVersion::v2, dma_event, dma_conf, hrc, add_nps(info, device),
                                       std::move(skip_dmas));
    // Set after construction, so they replace the version defaults the Mesh constructor chose.
    mesh->np_sram_size.input_bytes = info.np_sram_bytes[0];
    mesh->np_sram_size.weight_bytes = info.np_sram_bytes[1];
    return mesh;
  }
  // Both product values give a v1 mesh with no skip DMAs; any other product is refused below.
  if (product == 0x00 || product == 0xA1) {
    return std::make_unique<Mesh>(IpVersion::v1, dma_event, dma_conf, hrc, add_nps(info, device));
  }
  throw std::runtime_error("Unknown IP version.");
}

}  // namespace lumeq
