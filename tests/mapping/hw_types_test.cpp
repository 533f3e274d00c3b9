/*
 * Tests the small value types of hardware mapping. Ident is checked for its size, defaults and a
 * strict unsigned byte-by-byte order. Each hw::Type value is checked for its name. Per-IP SRAM
 * defaults come from SramSize::for_ip. SramSize, MemoryInfo and NpSpace are checked to compare
 * every field. np::Info is checked to keep its types as a sorted set. hw::Component's accessors
 * and equality are checked both with and without an NP part.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "mapping/hw_basic_type.h"
#include "mapping/hw_component.h"
#include "mapping/hw_ident.h"
#include "mapping/hw_type.h"
#include "mapping/memory_info.h"
#include "mapping/np_info.h"
#include "mapping/np_space.h"
#include "mapping/sram_size.h"
#include "printers.h"

namespace lumeq {
namespace {

using hw::Ident;

// The three-argument constructor leaves channel at 0. The default Ident equals hw::HRC_IDENT, and
// the whole type fits in four bytes.
TEST(HwIdent, ConstructorsAndEquality) {
  const Ident three(1, 2, 3);
  EXPECT_EQ(three.channel, 0);
  EXPECT_EQ(three, Ident(1, 2, 3, 0));
  EXPECT_NE(three, Ident(1, 2, 3, 4));
  EXPECT_EQ(Ident(), hw::HRC_IDENT);
  EXPECT_EQ(sizeof(Ident), 4u);
}

// The order compares col, then row, then id, then channel, each as an unsigned byte. For example,
// {1,0,0,255} sorts before {128,0,0,0}.
TEST(HwIdent, OrderIsByteByByteUnsigned) {
  // Already in ascending order; each pair differs first in the field named.
  const std::vector<Ident> ascending = {
      {0, 0, 0, 0},     {0, 0, 0, 1},   {0, 0, 0, 255},  // channel
      {0, 0, 1, 0},     {0, 0, 200, 0},                  // id
      {0, 1, 0, 0},     {0, 255, 0, 0},                  // row
      {1, 0, 0, 255},   {1, 255, 255, 255},              // col beats every later field
      {128, 0, 0, 0},   {255, 0, 0, 0},                  // compared as unsigned
  };
  // Checking every pair with <, == and >= against the index order proves a strict total order over
  // the listed values.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " " << j;
      EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " " << j;
      EXPECT_EQ(ascending[i] >= ascending[j], i >= j) << i << " " << j;
    }
  }
  // The list is reversed and then two entries are swapped, so the sort below must do more than
  // reverse it.
  std::vector<Ident> shuffled(ascending.rbegin(), ascending.rend());
  std::swap(shuffled[1], shuffled[6]);
  // The set keeps every element only if no two Idents compare as equivalent.
  EXPECT_EQ(std::set<Ident>(shuffled.begin(), shuffled.end()).size(), ascending.size());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, ascending);
}

TEST(HwType, Names) {
  // Values 0 to 10 have names. Any other value, including 11 and the largest uint32, prints as
  // "Unknown".
  const std::vector<std::pair<uint32_t, const char*>> names = {
      {0, "None"},          {1, "HRC"},   {2, "CNP1"},  {3, "CNP2"},          {4, "FNP2"},  {5, "FNP3"},
      {6, "SKIP_DMA_STORE"}, {7, "TNP_B"}, {8, "TNP_R"}, {9, "SKIP_DMA_LOAD"}, {10, "DMA"}, {11, "Unknown"},
      {0xFFFFFFFF, "Unknown"},
  };
  for (const auto& [value, name] : names) {
    EXPECT_EQ(hw::to_string(static_cast<hw::Type>(value)), name);
  }
  // BasicType is numbered apart from Type: TNP_R is 6 here but 8 in Type, and DMA is 7 here but
  // 10.
  EXPECT_EQ(static_cast<uint32_t>(hw::BasicType::TNP_R), 6u);
  EXPECT_EQ(static_cast<uint32_t>(hw::BasicType::DMA), 7u);
}

TEST(SramSize, DefaultsPerIpVersion) {
  struct Case {
    IpVersion version;
    SramSize expected;
  };
  // v1 and v2 set only the input and weight sizes, and wisp sets only the other four.
  // IpVersion::none, and the out-of-range value 7, give the all-zero default.
  const std::vector<Case> cases = {
      {IpVersion::v1, {43008, 44800, 0, 0, 0, 0}},
      {IpVersion::v2, {65536, 51200, 0, 0, 0, 0}},
      {IpVersion::wisp, {0, 0, 448, 8192, 892, 256}},
      {IpVersion::none, {}},
      {static_cast<IpVersion>(7), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SramSize::for_ip(c.version), c.expected) << to_string(c.version);
  }
  // Each named constant must equal what for_ip returns for its version.
  EXPECT_EQ(SramSize_v1, SramSize::for_ip(IpVersion::v1));
  EXPECT_EQ(SramSize_v2, SramSize::for_ip(IpVersion::v2));
  EXPECT_EQ(SramSize_wisp, SramSize::for_ip(IpVersion::wisp));
}

TEST(ValueTypes, EqualityLooksAtEveryField) {
  // Changing any one field breaks equality.
  const SramSize sram{1, 2, 3, 4, 5, 6};
  // Pointers to members let one loop change each field in turn by 10 and expect inequality, so a
  // field left out of operator== would fail here.
  uint32_t SramSize::*sram_fields[] = {&SramSize::input_bytes,     &SramSize::weight_bytes,
                                       &SramSize::stsram_32b_size, &SramSize::fsram_64b_size,
                                       &SramSize::tsram_51b_size,  &SramSize::evsram_32b_size};
  for (auto field : sram_fields) {
    SramSize other = sram;
    other.*field += 10;
    EXPECT_NE(other, sram);
  }
  EXPECT_EQ(SramSize(), (SramSize{0, 0, 0, 0, 0, 0}));

  const MemoryInfo mem{1, 2, 3, 4, 5, 6, 7};
  uint32_t MemoryInfo::*mem_fields[] = {&MemoryInfo::input_size,      &MemoryInfo::weight_size,
                                        &MemoryInfo::external_size,   &MemoryInfo::stsram_32b_size,
                                        &MemoryInfo::fsram_64b_size,  &MemoryInfo::tsram_51b_size,
                                        &MemoryInfo::evsram_32b_size};
  for (auto field : mem_fields) {
    MemoryInfo other = mem;
    other.*field += 10;
    EXPECT_NE(other, mem);
  }
  EXPECT_EQ(MemoryInfo(), (MemoryInfo{0, 0, 0, 0, 0, 0, 0}));

  // Changing any one of the three constructor arguments, including dropping one shape dimension,
  // must break equality.
  const NpSpace space(1, 2, Shape{3, 4, 5});
  EXPECT_EQ(space, NpSpace(1, 2, Shape{3, 4, 5}));
  EXPECT_NE(space, NpSpace(0, 2, Shape{3, 4, 5}));
  EXPECT_NE(space, NpSpace(1, 0, Shape{3, 4, 5}));
  EXPECT_NE(space, NpSpace(1, 2, Shape{3, 4}));
  EXPECT_TRUE(NpSpace().shape.empty());
}

TEST(NpInfo, TypesAreASetAndHrcIsTheZeroIdent) {
  // The duplicate CNP2 collapses, and the types come back sorted. has_lut defaults to false.
  const np::Info info(Ident(1, 2, 0), {hw::Type::CNP2, hw::Type::CNP1, hw::Type::CNP2});
  EXPECT_EQ(std::vector<hw::Type>(info.types.begin(), info.types.end()),
            (std::vector<hw::Type>{hw::Type::CNP1, hw::Type::CNP2}));
  EXPECT_FALSE(info.has_lut);
  EXPECT_TRUE(info.supports(hw::Type::CNP1));
  EXPECT_FALSE(info.supports(hw::Type::FNP3));

  // hrc(flag) builds the zero Ident with only the HRC type. The flag is passed as the third
  // constructor argument, so it takes part in equality.
  EXPECT_EQ(np::Info::hrc(true), np::Info(Ident(0, 0, 0, 0), {hw::Type::HRC}, true));
  EXPECT_NE(np::Info::hrc(true), np::Info::hrc(false));
  EXPECT_NE(info, np::Info(Ident(1, 2, 0), {hw::Type::CNP1}));
  EXPECT_NE(info, np::Info(Ident(1, 2, 1), {hw::Type::CNP1, hw::Type::CNP2}));
}

TEST(HwComponent, ViewsWithoutASplitPart) {
  // A component with no NP part reports 0 filters, start neuron 0, no spatial partition, single
  // buffering and default memory info.
  const hw::Component dma(hw::Type::SKIP_DMA_STORE, Ident(1, 1, 3, 2));
  EXPECT_EQ(dma.filters(), 0u);
  EXPECT_EQ(dma.start_neuron(), 0u);
  EXPECT_FALSE(dma.spatial_partition().has_value());
  EXPECT_TRUE(dma.single_buffer());
  EXPECT_EQ(dma.mem_info, MemoryInfo());

  const hw::Component unassigned;
  EXPECT_EQ(unassigned.type, hw::Type::None);
  EXPECT_EQ(unassigned.ident, Ident());
}

TEST(HwComponent, EqualityIgnoresOnlyTheBufferMode) {
  hw::NpPart part;
  part.start_neuron = 8;
  part.filters = 16;
  part.spatial_partition = NpSpace(0, 4, Shape{10, 4, 3});
  part.input_partition = NpSpace(0, 3, Shape{10, 6, 3});
  part.single_buffer = false;
  const hw::Component base(hw::Type::CNP2, Ident(1, 2, 1), part, MemoryInfo{100, 200, 0, 0, 0, 0, 0});
  EXPECT_EQ(base.filters(), 16u);
  EXPECT_EQ(base.start_neuron(), 8u);
  EXPECT_EQ(base.spatial_partition(), part.spatial_partition);
  EXPECT_FALSE(base.single_buffer());

  // Copies base, applies one change and returns the copy, so each line below checks exactly one
  // field.
  auto changed = [&](auto change) {
    hw::Component other = base;
    change(other);
    return other;
  };
  // Buffer mode is the one field that equality does not look at.
  EXPECT_EQ(base, changed([](hw::Component& c) { c.np_part->single_buffer = true; }));
  EXPECT_NE(base, changed([](hw::Component& c) { c.type = hw::Type::CNP1; }));
  EXPECT_NE(base, changed([](hw::Component& c) { c.ident.channel = 1; }));
  // Removing the NP part entirely does count as a difference.
  EXPECT_NE(base, changed([](hw::Component& c) { c.np_part.reset(); }));
  EXPECT_NE(base, changed([](hw::Component& c) { c.np_part->start_neuron = 0; }));
  EXPECT_NE(base, changed([](hw::Component& c) { c.np_part->filters = 8; }));
  EXPECT_NE(base, changed([](hw::Component& c) { c.np_part->spatial_partition.x = 1; }));
  EXPECT_NE(base, changed([](hw::Component& c) { c.np_part->input_partition.y = 4; }));
  EXPECT_NE(base, changed([](hw::Component& c) { c.mem_info.external_size = 1; }));
}

}  // namespace
}  // namespace lumeq
