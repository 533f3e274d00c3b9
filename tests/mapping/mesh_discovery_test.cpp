/*
 * Checks Mesh::discover against a SimulatedBoard whose mesh registers are set per case. It covers
 * the IP version, DMA and HRC nodes, the NP list and their types, skip DMAs and SRAM sizes, along
 * with np_info_from_register decoding one register word and the errors for a mesh with no SRAM or
 * an unknown product. discover builds board and device for one call and keeps only the returned
 * mesh.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "device/hardware_device.h"
#include "device/sim/simulated_board.h"
#include "mapping/mesh_discovery.h"

namespace lumeq {
namespace {

using test::expect_error;

using Registers = SimulatedBoard::MeshRegisters;

std::unique_ptr<Mesh> discover(HwVersion version, const Registers& registers) {
  SimulatedBoard::Options options;
  options.version = version;
  options.mesh = registers;
  SimulatedBoard board(options);
  auto device = HardwareDevice::create(&board);
  auto mesh = Mesh::discover(device.get());
  // Discovery leaves no device memory in use.
  EXPECT_EQ(device->memory().first, 0u);
  return mesh;
}

// Keeps ident order so a whole position list can be compared at once.
std::vector<hw::Ident> idents(const std::vector<np::Info>& nps) {
  std::vector<hw::Ident> result;
  for (const auto& np : nps) result.push_back(np.ident);
  return result;
}

TEST(MeshDiscovery, DefaultSecondGenerationBoard) {
  const auto mesh = discover(Proto_v2, Registers::for_version(Proto_v2));
  EXPECT_EQ(mesh->version, IpVersion::v2);
  EXPECT_EQ(mesh->dma_event, hw::Ident(1, 1, 0));
  EXPECT_EQ(mesh->dma_conf, hw::Ident(1, 1, 1));
  ASSERT_TRUE(mesh->hrc.has_value());
  EXPECT_FALSE(mesh->hrc->has_lut);
  ASSERT_EQ(mesh->nps.size(), 12u);
  // The first NP is at (1,2,0) because (1,1,0) and (1,1,1) hold the DMA event and config units.
  // Only this first NP also supports TNP_B.
  EXPECT_EQ(mesh->nps[0].ident, hw::Ident(1, 2, 0));
  EXPECT_EQ(mesh->nps[0].types,
            (std::set<hw::Type>{hw::Type::CNP1, hw::Type::CNP2, hw::Type::FNP3, hw::Type::TNP_B}));
  EXPECT_EQ(mesh->nps[1].types, (std::set<hw::Type>{hw::Type::CNP1, hw::Type::CNP2, hw::Type::FNP3}));
  ASSERT_EQ(mesh->skip_dmas.size(), 1u);
  EXPECT_EQ(mesh->skip_dmas[0].ident, hw::Ident(1, 1, 3, 2));
  EXPECT_EQ(mesh->skip_dmas[0].types, (std::set<hw::Type>{hw::Type::SKIP_DMA_STORE, hw::Type::SKIP_DMA_LOAD}));
  EXPECT_EQ(mesh->np_sram_size.input_bytes, 65536u);
  EXPECT_EQ(mesh->np_sram_size.weight_bytes, 51200u);
}

TEST(MeshDiscovery, NpTypesFromTheFirstRegister) {
  struct Case {
    uint32_t reg;
    HwVersion version;
    std::set<hw::Type> types;
    bool lut;
  };
  // As the cases show, bits 4–5 select FNP2 or FNP3 (the value 1 gives nothing), bit 10 sets the
  // LUT, bits 6–7 give CNP1 alone or, with 2, both CNP types, and bits 8–9 add TNP_B and TNP_R on
  // Proto_v2 but are ignored on Tandem_v1.
  const Case cases[] = {
      {2u << 4, Proto_v2, {hw::Type::FNP2}, false},
      {3u << 4 | 1u << 10, Proto_v2, {hw::Type::FNP3}, true},
      {1u << 6, Proto_v2, {hw::Type::CNP1}, false},
      {1u << 8 | 1u << 9, Proto_v2, {hw::Type::TNP_B, hw::Type::TNP_R}, false},
      {1u << 8 | 1u << 9 | 2u << 6, Tandem_v1, {hw::Type::CNP1, hw::Type::CNP2}, false},
      {1u << 4, Proto_v2, {}, false},
  };
  for (const Case& c : cases) {
    const np::Info np = np_info_from_register(hw::Ident(1, 1, 0), c.reg, c.version.product_id);
    EXPECT_EQ(np.types, c.types) << c.reg;
    EXPECT_EQ(np.has_lut, c.lut) << c.reg;
  }
}

TEST(MeshDiscovery, PositionsSkippedAroundTheDmaNodeAndTheGridEdges) {
  Registers r;
  // 3 rows, 3 columns, row 1 from column 2, row 2 from column 1, 2 NPs per
  // node; DMA node at row 2 column 2 (not reserved) with engines 0 and 1;
  // the last row ends at column 2; an extra node at row 1 column 1.
  r.grid = 3 | 3u << 8 | 2u << 16 | 1u << 24;
  r.dma = 2 | 2u << 8 | 2u << 16 | 0u << 24 | 1u << 28;
  r.extra = 1 | 1u << 8 | 2u << 24;
  const auto mesh = discover(Tandem_v1, r);
  EXPECT_EQ(mesh->version, IpVersion::v1);
  ASSERT_TRUE(mesh->hrc.has_value());
  // The extra node comes first. Row 1 then runs from column 2 and row 2 skips column 2 where the
  // DMA node sits, giving two NPs per kept position.
  const std::vector<hw::Ident> expected{
      {1, 1, 0}, {1, 1, 1},  // the extra node
      {1, 2, 0}, {1, 2, 1}, {1, 3, 0}, {1, 3, 1},  {2, 1, 0}, {2, 1, 1},
      {2, 3, 0}, {2, 3, 1}, {3, 1, 0}, {3, 1, 1}, {3, 2, 0}, {3, 2, 1}};
  EXPECT_EQ(idents(mesh->nps), expected);
}

TEST(MeshDiscovery, SmallEditionHasOneRecurrentProcessor) {
  const auto mesh = discover(Wisp_FPGA, Registers::for_version(Wisp_FPGA));
  EXPECT_EQ(mesh->version, IpVersion::wisp);
  EXPECT_FALSE(mesh->hrc.has_value());
  ASSERT_EQ(mesh->nps.size(), 1u);
  EXPECT_EQ(mesh->nps[0].types, std::set<hw::Type>{hw::Type::TNP_R});
  EXPECT_EQ(mesh->np_sram_size, SramSize_wisp);
}

// Zeroing one SRAM register of the defaults is enough to fail, and an unknown product byte fails
// even with empty registers.
TEST(MeshDiscovery, Failures) {
  Registers no_sram = Registers::for_version(Proto_v2);
  no_sram.sram[1] = 0;
  expect_error<std::runtime_error>([&] { discover(Proto_v2, no_sram); }, "The mesh has no SRAM.");
  expect_error<std::runtime_error>([&] { discover(HwVersion{0xBC, 0x33, 1, 0}, Registers()); },
                                   "Unknown IP version.");
}

}  // namespace
}  // namespace lumeq
