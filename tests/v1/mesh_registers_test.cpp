/*
 * Tests the v1 mesh writers that fill the 50-word NP register image. They cover routing, sources
 * and destinations in words 44 to 47, the configuration DMA position in word 49, input spikes in
 * word 2, and the partial-reconfiguration words update_partial_reconfig_regs writes for the next
 * layer. Each test starts from default_np_regs and presets some words to show which bits a writer
 * keeps, then compares whole words. Field overflows surface as runtime_error from the shared field
 * writer.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "v1/mesh_registers.h"
#include "v1/np_registers.h"
#include "v1_fixtures.h"

namespace lumeq {
namespace {

using test::expect_error;
using v1test::at;
using v1test::cnp;
using v1test::conv_params;
using v1test::OneLayer;
using Components = std::vector<hw::Component>;

// A CNP1 component at the given column, with row 1 and id 0 unless given.
hw::Component np(uint8_t col, uint8_t row = 1, uint8_t id = 0) { return at(hw::Type::CNP1, hw::Ident(col, row, id)); }

TEST(V1MeshRegisters, RoutingWords) {
  struct Case {
    uint8_t routing;
    bool p2p, mesh_flag;
    uint32_t word44, word45_top;
  };
  // In all three cases the top byte of word 45 equals the routing value. The lowest bits of word
  // 44 are 4 with the mesh flag, 1 with p2p and 0 with neither.
  const Case cases[] = {
      {0xFF, false, false, 0x06080000, 0xFF},
      {3, false, true, 0xFF080004, 0x03},
      {3, true, false, 0xFF080001, 0x03},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> regs = v1::default_np_regs();
    regs[44] = 0xFFFFFFFE;  // bits 3-15 are kept, the others rewritten
    v1::format_mesh_registers_set_output_to_NPs(&regs, {np(1)}, {np(2)}, {np(3)}, c.routing, false, c.p2p,
                                                c.mesh_flag);
    // With word 44 preset to 0xFFFFFFFE, the kept bits 3-15 show up as the 0xFFF8 ORed into the
    // expected value.
    EXPECT_EQ(regs[44], c.word44 | 0xFFF8);
    EXPECT_EQ(regs[45] >> 24, c.word45_top);
  }
}

TEST(V1MeshRegisters, SourcesAndDestinations) {
  struct Case {
    Components sources, own, destinations;
    bool sources_p2p, p2p;
    uint32_t word45, word46, word47;
  };
  const hw::Component hrc = at(hw::Type::HRC, hw::Ident(7, 7, 2));
  // In the first three cases word 45 holds the destinations' highest and lowest column: 5 and 2
  // give 0x0502. Word 46 holds the sources' range: 6 and 4 give 0x0604. An HRC counts as column 1
  // on either side.
  const Case cases[] = {
      // column ranges; the HRC alone stands for column 1
      {{np(4), np(6)}, {np(1), np(2)}, {np(2), np(5), np(3)}, false, false, 0x0502, 0x0604, 0x0501},
      {{hrc}, {np(1), np(2)}, {np(3), np(4)}, false, false, 0x0403, 0x0101, 0x0401},
      {{np(3)}, {np(2)}, {hrc}, false, false, 0x0101, 0x0303, 0x0201},
      // point to point: row, column and NP mask
      {{np(5, 3, 1)}, {np(2)}, {np(1, 2, 3)}, true, true, 0x00800102, 0x00200503, 0x0201},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> regs = v1::default_np_regs();
    // Word 46 keeps bits 16-19 and 24-29 and clears 30-31. With sources_p2p, bits 20-23 are
    // rewritten too, which is why the expected mask drops from 0x3FFF0000 to 0x3F0F0000.
    regs[46] = 0xFFFF0000;  // bits 30-31 clear, 16-19 and 24-29 kept
    v1::format_mesh_registers_set_output_to_NPs(&regs, c.sources, c.own, c.destinations, 0, c.sources_p2p, c.p2p,
                                                false);
    EXPECT_EQ(regs[45], c.word45);
    EXPECT_EQ(regs[46], c.word46 | (c.sources_p2p ? 0x3F0F0000 : 0x3FFF0000));
    EXPECT_EQ(regs[47], c.word47);
  }
}

TEST(V1MeshRegisters, PointToPointRefusals) {
  std::vector<uint32_t> regs = v1::default_np_regs();
  // Returns a deferred call for expect_error to run. The own NPs are always {np(1)} and routing is
  // 0.
  const auto routing = [&](Components sources, Components destinations, bool sources_p2p, bool p2p) {
    return [=, &regs] {
      v1::format_mesh_registers_set_output_to_NPs(&regs, sources, {np(1)}, destinations, 0, sources_p2p, p2p,
                                                  false);
    };
  };
  const char* multiple = "Cannot use P2P mode for multiple NPs.";
  // P2P needs exactly one destination, and with sources_p2p exactly one source; an empty source
  // list is refused with the same message. np(1, 2, 4) fails because NP id 4 gives a mask of 1 <<
  // 4 = 16, which does not fit 4 bits.
  expect_error<std::runtime_error>(routing({np(1)}, {np(2), np(3)}, false, true), multiple);
  expect_error<std::runtime_error>(routing({}, {np(2)}, true, false), multiple);
  expect_error<std::runtime_error>(routing({np(1)}, {np(1, 2, 4)}, false, true),
                                   "Attempted to write value 16 into a 4-bit field, which will cause an overflow.");
}

TEST(V1MeshRegisters, ConfigurationDmaPositionAndInputSpikes) {
  std::vector<uint32_t> regs = v1::default_np_regs();
  regs[49] = 0xFFF00000;
  // Word 49 keeps its top 12 bits and takes a one-hot NP mask in bits 16-19, the column in bits
  // 8-15 and the row in bits 0-7. Ident (5, 2, 3) gives mask 8, column 5 and row 2, so 0x0502. Id
  // 4 needs mask 16 and overflows.
  v1::format_mesh_cfg_dma_reg(&regs, hw::Ident(0, 1, 0));
  EXPECT_EQ(regs[49], 0xFFF10001u);
  v1::format_mesh_cfg_dma_reg(&regs, hw::Ident(5, 2, 3));
  EXPECT_EQ(regs[49], 0xFFF80502u);
  expect_error<std::runtime_error>([&] { v1::format_mesh_cfg_dma_reg(&regs, hw::Ident(1, 1, 4)); },
                                   "Attempted to write value 16 into a 4-bit field, which will cause an overflow.");
  v1::set_ib_spikes(&regs);
  EXPECT_EQ(regs[2], 0x80u);
}

TEST(V1PartialReconfig, NextLayerOnAnFnp) {
  OneLayer next(LayerType::FullyConnected, {{"units", 4}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}},
                4, 4, 64, 4);
  v1::LayerRouting routing;
  routing.link = 0x35;
  const hw::Component fnp = at(hw::Type::FNP3, hw::Ident(1, 1, 0));

  // Into a CNP image: the input takes 32 words, raised to 0x2501.
  std::vector<uint32_t> regs = v1::default_np_regs();
  // Word 4's bit 31 survives while its size field is raised; word 14 takes the same size.
  regs[4] = 0x80000018;
  regs[14] = 0x10;
  v1::update_partial_reconfig_regs(&regs, next.layer(), routing, fnp);
  // The top byte of word 32 carries routing.link, 0x35 here and 2 in the CNP test. Word 34 packs
  // the width and height read: the whole 4 x 4 input here, the 6 x 5 region on the CNP.
  EXPECT_EQ(regs[32], 0x35000027u);
  EXPECT_EQ(regs[33], 0u);
  EXPECT_EQ(regs[34], 0x00040004u);
  EXPECT_EQ(regs[35], 16u);
  EXPECT_EQ(regs[4], 0x80002501u);
  EXPECT_EQ(regs[14], 0x2501u);

  // Into an FNP image: the input's own 32 words.
  regs = v1::default_np_regs();
  // Only word 1 is preset here, and words 4 and 14 get exactly the input's 32 words.
  regs[1] = 0x10;
  v1::update_partial_reconfig_regs(&regs, next.layer(), routing, fnp);
  EXPECT_EQ(regs[4], 32u);
  EXPECT_EQ(regs[14], 32u);
}

TEST(V1PartialReconfig, NextLayerOnACnp) {
  OneLayer next(LayerType::Convolutional, conv_params(), 8, 8, 3, 4);
  v1::LayerRouting routing;
  routing.link = 2;
  // Reads columns 2-7 and rows 1-5: containers of 3 bytes, 9 bytes a row.
  const hw::Component part = cnp(hw::Ident(1, 1, 0), 0, 8, NpSpace(3, 2, Shape{4, 3, 3}), NpSpace(2, 1, Shape{6, 5, 3}));
  std::vector<uint32_t> regs = v1::default_np_regs();
  regs[35] = 0xFE000000;
  v1::update_partial_reconfig_regs(&regs, next.layer(), routing, part);
  // Word 33 carries the region's first column 2 and first row 1. Word 35 keeps its preset top
  // byte.
  EXPECT_EQ(regs[32], 0x02000025u);
  EXPECT_EQ(regs[33], 0x00020001u);
  EXPECT_EQ(regs[34], 0x00060005u);
  EXPECT_EQ(regs[35], 0xFE030003u);
  EXPECT_EQ(regs[4], 15u);  // 5 rows of 3 words; the whole input takes 6
  EXPECT_EQ(regs[14], 15u);

  // A larger size already in word 4 or 14 is kept.
  regs[14] = 0x20;
  v1::update_partial_reconfig_regs(&regs, next.layer(), routing, part);
  EXPECT_EQ(regs[4], 0x20u);

  // An offset of 4096 does not fit the 12-bit position field.
  const hw::Component far = cnp(hw::Ident(1, 1, 0), 0, 8, NpSpace(0, 4096, Shape{4, 3, 3}),
                                NpSpace(0, 4096, Shape{6, 5, 3}));
  expect_error<std::runtime_error>([&] { v1::update_partial_reconfig_regs(&regs, next.layer(), routing, far); },
                                   "Attempted to write value 4096 into a 12-bit field, which will cause an overflow.");
}

}  // namespace
}  // namespace lumeq
