/*
 * Tests of the Mesh value type and a FakeDevice. The constructor takes its NP SRAM sizes from the
 * IP version and rejects invalid versions and NP or skip DMA ids that the programs cannot address.
 * has_lut_on_all_nps, equality over every field and NP order, and what a FakeDevice reports are
 * checked too.
 */
#include "mapping/mesh.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/expect_error.h"
#include "fake_device.h"
#include "printers.h"

namespace lumeq {
namespace {

using hw::Ident;
using hw::Type;

// Builds an NP with id 0, CNP1 and CNP2 by default, and the given look-up-table flag.
np::Info np_at(uint8_t col, uint8_t row, bool lut, std::set<Type> types = {Type::CNP1, Type::CNP2}) {
  return np::Info(Ident(col, row, 0), std::move(types), lut);
}

TEST(Mesh, ConstructorTakesItsSramSizesFromTheVersion) {
  struct Case {
    IpVersion version;
    SramSize sram;
  };
  for (const auto& c : std::vector<Case>{{IpVersion::v1, SramSize_v1},
                                         {IpVersion::v2, SramSize_v2},
                                         {IpVersion::wisp, SramSize_wisp}}) {
    // Arguments in order: version, DMA event, DMA configuration, HRC, NPs, skip DMAs.
    const Mesh mesh(c.version, Ident(1, 1, 1), Ident(1, 1, 2), np::Info::hrc(false), {np_at(1, 2, true)},
                    {np::Info(Ident(1, 1, 3, 4), {Type::SKIP_DMA_STORE, Type::SKIP_DMA_LOAD})});
    EXPECT_EQ(mesh.version, c.version);
    EXPECT_EQ(mesh.np_sram_size, c.sram);
    EXPECT_EQ(mesh.dma_event, Ident(1, 1, 1));
    EXPECT_EQ(mesh.dma_conf, Ident(1, 1, 2));
    ASSERT_TRUE(mesh.hrc.has_value());
    EXPECT_EQ(mesh.nps.size(), 1u);
    // The skip DMA's channel field is stored as given, here 4.
    EXPECT_EQ(mesh.skip_dmas.front().ident.channel, 4);
  }
}

TEST(Mesh, RefusesAnInvalidVersion) {
  // Each of these integers, cast to IpVersion, is refused with the same runtime_error.
  for (int version : {0, 4, -1}) {
    try {
      // The skip DMA list is omitted here; the version check throws first.
      Mesh mesh(static_cast<IpVersion>(version), {}, {}, std::nullopt, {});
      FAIL() << "accepted version " << version;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "The mesh should have a valid IP version.");
    }
  }
}

TEST(Mesh, RefusesNpsItsProgramsCannotAddress) {
  // Program headers of v1 and v2 select an NP of a node with 4 one-hot
  // bits; the Wisp TNP-R is addressed without them.
  struct Case {
    IpVersion version;
    uint8_t id;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{IpVersion::v1, 3, true},
                                         {IpVersion::v1, 4, false},
                                         {IpVersion::v2, 7, false},
                                         {IpVersion::wisp, 4, true}}) {
    SCOPED_TRACE(static_cast<int>(c.id));
    // The first NP is always valid; the second carries the id under test, so any error names
    // column 2, row 1.
    const std::vector<np::Info> nps = {np_at(1, 1, false), np::Info(Ident(2, 1, c.id), {Type::CNP1}, false)};
    if (c.accepted) {
      EXPECT_EQ(Mesh(c.version, {}, {}, std::nullopt, nps).nps.size(), 2u);
    } else {
      // Unlike the version check, an out-of-range id throws std::invalid_argument.
      test::expect_error<std::invalid_argument>(
          [&] { Mesh(c.version, {}, {}, std::nullopt, nps); },
          "The NP at column 2, row 1 has id " + std::to_string(c.id) + ": a node holds NPs 0 to 3.");
    }
  }
}

TEST(Mesh, RefusesSkipDmasItsProgramsCannotAddress) {
  // A skip DMA's blocks select it with the same 4 one-hot bits as an NP's.
  struct Case {
    IpVersion version;
    uint8_t id;
    bool accepted;
  };
  const std::set<Type> store_load = {Type::SKIP_DMA_STORE, Type::SKIP_DMA_LOAD};
  for (const Case& c :
       std::vector<Case>{{IpVersion::v2, 3, true}, {IpVersion::v2, 4, false}, {IpVersion::v1, 9, false}}) {
    SCOPED_TRACE(static_cast<int>(c.id));
    // The first skip DMA is valid; only the second carries the id under test.
    const std::vector<np::Info> skip_dmas = {np::Info(Ident(1, 1, 3, 2), store_load, false),
                                             np::Info(Ident(2, 1, c.id, 2), store_load, false)};
    if (c.accepted) {
      EXPECT_EQ(Mesh(c.version, {}, {}, std::nullopt, {np_at(1, 1, false)}, skip_dmas).skip_dmas.size(), 2u);
    } else {
      test::expect_error<std::invalid_argument>(
          [&] { Mesh(c.version, {}, {}, std::nullopt, {np_at(1, 1, false)}, skip_dmas); },
          "The skip DMA at column 2, row 1 has id " + std::to_string(c.id) + ": a node selects ids 0 to 3.");
    }
  }
}

TEST(Mesh, LookUpTablesOnAllNps) {
  struct Case {
    std::optional<np::Info> hrc;
    std::vector<np::Info> nps;
    std::vector<np::Info> skip_dmas;
    bool expected;
  };
  // Used in a case whose result stays true: a skip DMA without a table does not count against the
  // mesh.
  const np::Info skip_without_lut(Ident(1, 1, 3, 2), {Type::SKIP_DMA_STORE}, false);
  const std::vector<Case> cases = {
      {std::nullopt, {}, {}, true},
      {np::Info::hrc(false), {}, {}, false},  // a v1 HRC never has one
      {np::Info::hrc(true), {np_at(1, 1, true), np_at(1, 2, true)}, {skip_without_lut}, true},
      {std::nullopt, {np_at(1, 1, true), np_at(1, 2, false)}, {}, false},
      {np::Info::hrc(true), {np_at(1, 1, false)}, {}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The case index is streamed so a failure names the case.
    EXPECT_EQ(Mesh(IpVersion::v2, {}, {}, c.hrc, c.nps, c.skip_dmas).has_lut_on_all_nps(), c.expected) << i;
  }
}

TEST(Mesh, EqualityLooksAtEveryFieldAndTheNpOrder) {
  const Mesh base(IpVersion::v2, Ident(1, 1, 1), Ident(1, 1, 2), np::Info::hrc(true),
                  {np_at(1, 1, true), np_at(2, 1, false)}, {np::Info(Ident(1, 1, 3, 4), {Type::SKIP_DMA_LOAD})});
  Mesh same = base;
  EXPECT_EQ(same, base);

  auto changed = [&](auto change) {
    Mesh other = base;
    change(other);
    return other;
  };
  EXPECT_NE(base, changed([](Mesh& m) { m.version = IpVersion::v1; }));
  EXPECT_NE(base, changed([](Mesh& m) { m.dma_event.id = 0; }));
  EXPECT_NE(base, changed([](Mesh& m) { m.dma_conf.channel = 1; }));
  EXPECT_NE(base, changed([](Mesh& m) { m.hrc.reset(); }));
  EXPECT_NE(base, changed([](Mesh& m) { m.hrc->has_lut = false; }));
  // Swapping NPs breaks equality, so NP order is compared, not just the set.
  EXPECT_NE(base, changed([](Mesh& m) { std::swap(m.nps[0], m.nps[1]); }));
  EXPECT_NE(base, changed([](Mesh& m) { m.nps.pop_back(); }));
  EXPECT_NE(base, changed([](Mesh& m) { m.skip_dmas.clear(); }));
  // np_sram_size is compared too, although the constructor derives it from the version.
  EXPECT_NE(base, changed([](Mesh& m) { m.np_sram_size.input_bytes = 7; }));
}

TEST(Device, ReportsItsIpVersionAndMesh) {
  // The byte array under test yields the wisp version, and the mesh carries wisp SRAM sizes. The
  // fake has no hardware behind it, and a different second byte gives IpVersion::none.
  const auto device = testing::FakeDevice::make({0xBC, 0xB1, 1, 0});
  EXPECT_EQ(device->get_ip_version(), IpVersion::wisp);
  EXPECT_EQ(device->mesh().version, IpVersion::wisp);
  EXPECT_EQ(device->mesh().np_sram_size, SramSize_wisp);
  EXPECT_EQ(device->hardware(), nullptr);
  EXPECT_EQ(testing::FakeDevice::make({0xBC, 0x42, 0, 0})->get_ip_version(), IpVersion::none);
}

}  // namespace
}  // namespace lumeq
