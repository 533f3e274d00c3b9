// Register fields, configuration headers and the NP tracks of a record.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "program/dma_config_ops.h"
#include "program/program_record.h"
#include "program/register_field.h"
#include "program/program_test_util.h"

namespace lumeq {
namespace {

using program_test::expect_error;
using program_test::overflow_message;

// Tests the bit-level building blocks of the program format. set_field and the range checks refuse
// values wider than their field and leave the word unchanged. format_config_header packs ident,
// target, size and address into two 32-bit words, switching to a size counted in 16-word units
// when XL is set. NpTrack::append puts a two-word header before each block and refuses blocks past
// the track limit. Record::add_np_track appends to the last track while a block fits, opens a new
// track otherwise, and throws when even a fresh track refuses.
TEST(SetField, WritesOnlyItsBitsAndRefusesWideValues) {
  uint32_t word = 0xFFFFFFFFu;
  // Field {4, 8} covers bits 4 to 11, so clearing it in 0xFFFFFFFF leaves 0xFFFFF00F.
  set_field(&word, {4, 8}, 0);
  EXPECT_EQ(word, 0xFFFFF00Fu);
  // 0xA5 shifted left by 4 is 0xA50, which lands exactly in the cleared nibbles.
  set_field(&word, {4, 8}, 0xA5);
  EXPECT_EQ(word, 0xFFFFFA5Fu);

  uint32_t full = 0;
  // A full 32-bit field must not overflow while its mask is built.
  set_field(&full, {0, 32}, 0xFFFFFFFFu);
  EXPECT_EQ(full, 0xFFFFFFFFu);

  uint32_t bit = 0x10;
  // Value 2 needs two bits, but the field has one.
  expect_error<std::runtime_error>([&] { set_field(&bit, {3, 1}, 2); }, overflow_message(2, 1));
  EXPECT_EQ(bit, 0x10u) << "a refused value leaves the word alone";
  // 4096 is 2^12; the largest 12-bit value is 4095.
  expect_error<std::runtime_error>([&] { set_field(&bit, {0, 12}, 4096); }, overflow_message(4096, 12));
}

TEST(RangeChecks, SignedAndUnsignedMessages) {
  // The boundaries that pass: a 6-bit signed value spans -32..31 and a 5-bit unsigned value spans
  // 0..31.
  check_signed_range(-32, 6);
  check_signed_range(31, 6);
  check_unsigned_range(31, 5);
  // These messages use a wording of their own, unlike overflow_message.
  expect_error<std::runtime_error>([] { check_signed_range(32, 6); }, "32 cannot fit in a 6 bits signed integer.");
  expect_error<std::runtime_error>([] { check_signed_range(-33, 6); }, "-33 cannot fit in a 6 bits signed integer.");
  expect_error<std::runtime_error>([] { check_unsigned_range(32, 5); },
                                   "32 cannot fit in a 5 bits unsigned integer.");
  expect_error<std::runtime_error>([] { check_unsigned_range(-1, 5); },
                                   "-1 cannot fit in a 5 bits unsigned integer.");
}

// One row of the header table: the inputs to format_config_header and the two words it must
// produce.
struct HeaderCase {
  hw::Ident ident;
  dma::Target target;
  uint32_t size;
  uint16_t address;
  bool xl;
  uint32_t word0;
  uint32_t word1;
};

TEST(ConfigHeader, Words) {
  using dma::Target;
  // Word1 keeps the size in its upper half and the address in its lower 16 bits: size 5 and
  // address 0x10 give 0x00050010. With XL, bit 31 is set and the size is divided by 16, so 16384
  // gives 0x80000000 | 1024 << 16 = 0x84000000.
  const HeaderCase cases[] = {
      {{2, 3, 1, 0}, Target::NpRegisters, 5, 0x10, false, 0x02030208u, 0x00050010u},
      {hw::HRC_IDENT, Target::HrcRegisters, 1, 0, false, 0x00000088u, 0x00010000u},
      {hw::HRC_IDENT, Target::TnpRRegisters, 1, 0, false, 0x00000000u, 0x00010000u},
      {{0, 0, 0, 1}, Target::SkipDmaRegisters, 0, 0, false, 0x00000108u, 0},
      {{1, 1, 3, 0}, Target::Weights0, 0x3FFF, 0xFFFF, false, 0x01010800u, 0x3FFFFFFFu},
      {{4, 2, 0, 0}, Target::Tsram, 7, 3, false, 0x04020002u, 0x00070003u},  // no NP select
      {{1, 2, 2, 0}, Target::Weights1, 16384, 0, true, 0x01020401u, 0x84000000u},
      {{1, 2, 0, 0}, Target::MergeShift, 2, 0, false, 0x01020103u, 0x00020000u},
      {{1, 2, 0, 0}, Target::Lut, 2, 0, false, 0x01020105u, 0x00020000u},
      {{1, 2, 0, 0}, Target::Variables, 2, 0, false, 0x01020104u, 0x00020000u},
      {{1, 2, 0, 0}, Target::FnpMemory, 2, 0, false, 0x01020106u, 0x00020000u},
      {hw::HRC_IDENT, Target::HrcSram, 2, 0, false, 0x00000080u, 0x00020000u},
  };
  for (const auto& c : cases) {
    // Both words are pre-filled with junk, so any bit the function fails to write shows up as a
    // mismatch.
    uint32_t out[2] = {0xDEAD, 0xBEEF};
    dma::format_config_header(out, c.ident, c.target, c.size, c.address, c.xl);
    EXPECT_EQ(out[0], c.word0) << "target " << static_cast<int>(c.target);
    EXPECT_EQ(out[1], c.word1) << "target " << static_cast<int>(c.target);
  }
  // The 64-bit form puts word1 in the upper half and word0 in the lower half: 0x00010000 and 0x88.
  EXPECT_EQ(format_config_header_fb(hw::HRC_IDENT, dma::Target::HrcRegisters, 1, 0), 0x0001000000000088ull);
}

TEST(ConfigHeader, Overflows) {
  uint32_t out[2];
  // The NP select takes one bit per id, so id 4 asks for 1 << 4 = 16 in a 4-bit field.
  expect_error<std::runtime_error>(
      [&] { dma::format_config_header(out, {1, 1, 4, 0}, dma::Target::NpRegisters, 1, 0, false); },
      overflow_message(16, 4));
  // Id 40 asks for 1 << 40 = 1099511627776, and the error reports that full value.
  expect_error<std::runtime_error>(
      [&] { dma::format_config_header(out, {1, 1, 40, 0}, dma::Target::NpRegisters, 1, 0, false); },
      overflow_message(1099511627776ull, 4));
  // A plain size field is 14 bits wide, and 16384 = 2^14 does not fit.
  expect_error<std::runtime_error>(
      [&] { dma::format_config_header(out, {1, 1, 0, 0}, dma::Target::NpRegisters, 16384, 0, false); },
      overflow_message(16384, 14));
  // In XL form the size is divided by 16 first, so 16384 * 16 still reports 16384.
  expect_error<std::runtime_error>(
      [&] { dma::format_config_header(out, {1, 1, 0, 0}, dma::Target::NpRegisters, 16384 * 16, 0, true); },
      overflow_message(16384, 14));
  // The TNP-R targets carry no NP select, so any id is accepted.
  dma::format_config_header(out, {1, 1, 7, 0}, dma::Target::Fsram, 1, 0, false);
  EXPECT_EQ(out[0], 0x01010001u);
}

TEST(ConfigHeader, XlThresholdAndReadAnswer) {
  // 16382 is the largest block that is still written in plain form.
  EXPECT_FALSE(dma::config_block_size_needs_xl(16382));
  EXPECT_TRUE(dma::config_block_size_needs_xl(16383));
  // Only the low 16 bits of the first word are read, so 0xABCD1234 gives 0x1234 and the second
  // word is ignored.
  EXPECT_EQ(dma::parse_config_read_size({0xABCD1234u, 7}), 0x1234u);
  EXPECT_THROW(dma::parse_config_read_size({}), std::invalid_argument);
}

// Gives distinct payload values 1, 2, 3, ..., so tests can check which word ended up at which
// position.
std::vector<uint32_t> words_of(size_t count, uint32_t first = 1) {
  std::vector<uint32_t> words(count);
  for (size_t i = 0; i < count; ++i) {
    words[i] = first + static_cast<uint32_t>(i);
  }
  return words;
}

const hw::Ident kNp{1, 2, 0, 0};

TEST(NpTrack, PlainAndXlBlocks) {
  program::NpTrack plain;
  ASSERT_TRUE(plain.append(kNp, dma::Target::NpRegisters, 0, words_of(16382), false, true));
  // 2 header words plus 16382 payload words.
  EXPECT_EQ(plain.words.size(), 16384u);
  EXPECT_EQ(plain.words[1] >> 16, 16382u);

  program::NpTrack xl;
  // A block that needs XL while XL is not allowed is refused, and the track is left untouched.
  EXPECT_FALSE(xl.append(kNp, dma::Target::Weights1, 0, words_of(16383), false, true));
  EXPECT_TRUE(xl.words.empty());
  ASSERT_TRUE(xl.append(kNp, dma::Target::Weights1, 0, words_of(16383), true, true));
  // 16383 words round up to 16384, a multiple of 16, and the size field holds 16384 / 16 = 1024.
  ASSERT_EQ(xl.words.size(), 2u + 16384u);
  EXPECT_EQ(xl.words[1], 0x80000000u | (1024u << 16));
  EXPECT_EQ(xl.words[2 + 16382], 16383u) << "last payload word";
  EXPECT_EQ(xl.words.back(), 0u) << "padding";

  program::NpTrack sizeless;
  // With the size flag off, word1 holds only the address (5) and no size.
  ASSERT_TRUE(sizeless.append(kNp, dma::Target::NpRegisters, 5, words_of(3), false, false));
  EXPECT_EQ(sizeless.words[1], 5u);
}

TEST(NpTrack, RefusesBlocksBeyondTheTrackLimit) {
  program::NpTrack track;
  // 65520 words force XL; 65520 / 16 = 4095 fills the size field, and 2 header words bring the
  // track to 65522.
  ASSERT_TRUE(track.append(kNp, dma::Target::FnpMemory, 0, words_of(65520), true, true));
  EXPECT_EQ(track.words.size(), 65522u);
  EXPECT_EQ((track.words[1] >> 16) & 0x3FFF, 4095u);
  // 12 more words plus their header would reach 65536, which is past the limit, so the track keeps
  // its size.
  EXPECT_FALSE(track.append(kNp, dma::Target::NpRegisters, 0, words_of(12), false, true));
  EXPECT_EQ(track.words.size(), 65522u);

  program::NpTrack empty;
  // 65521 words pad to 65536, which is refused even on an empty track.
  EXPECT_FALSE(empty.append(kNp, dma::Target::FnpMemory, 0, words_of(65521), true, true));
  EXPECT_TRUE(empty.words.empty());
}

TEST(Record, BlocksGoToTheLastTrackWhileTheyFit) {
  auto record = program::new_record(HwVersion{0xBC, 0xA2, 1, 0});
  EXPECT_EQ(record->hw_version, (HwVersion{0xBC, 0xA2, 1, 0}));
  // XL is only allowed here, not forced: two 4-word blocks stay plain and share one track, 2 * (2
  // + 4) = 12 words.
  record->add_np_track(kNp, dma::Target::NpRegisters, 0, words_of(4), true, true);
  record->add_np_track(kNp, dma::Target::Variables, 0, words_of(4), true, true);
  ASSERT_EQ(record->tracks.size(), 1u);
  EXPECT_EQ(record->tracks[0].words.size(), 12u);

  // Fill the last track to 60000 words, then a block of 6000 does not fit.
  record->add_np_track(kNp, dma::Target::Weights1, 0, words_of(16000), true, true);
  record->add_np_track(kNp, dma::Target::Weights1, 0, words_of(16000), true, true);
  record->add_np_track(kNp, dma::Target::Weights1, 0, words_of(16000), true, true);
  record->add_np_track(kNp, dma::Target::Weights1, 0, words_of(11980), true, true);
  ASSERT_EQ(record->tracks.size(), 1u);
  EXPECT_EQ(record->tracks[0].words.size(), 60000u);
  // 60000 + 6002 would pass the limit, so a second track is opened.
  record->add_np_track(kNp, dma::Target::Weights1, 0, words_of(6000), true, true);
  ASSERT_EQ(record->tracks.size(), 2u);
  EXPECT_EQ(record->tracks[1].words.size(), 6002u);

  // A block needing XL never joins earlier blocks.
  record->add_np_track(kNp, dma::Target::Weights1, 0, words_of(16383), true, true);
  ASSERT_EQ(record->tracks.size(), 3u);
  // 2 header words plus the 16383 payload words padded to 16384.
  EXPECT_EQ(record->tracks[2].words.size(), 16386u);
}

TEST(Record, WispFormAndRefusedBlock) {
  auto record = program::new_record(HwVersion{});
  for (int i = 0; i < 3; ++i) {
    // Blocks without a size field are never merged: each one gets its own track of 2 + 5 = 7
    // words.
    record->add_np_track({1, 1, 0, 0}, dma::Target::Fsram, 0, words_of(5), false, false);
  }
  ASSERT_EQ(record->tracks.size(), 3u);
  for (const auto& track : record->tracks) {
    EXPECT_EQ(track.words.size(), 7u);
    EXPECT_EQ(track.words[1] >> 16, 0u) << "Wisp blocks carry no size";
  }

  // A full-sized block after the size-less ones opens a fourth track.
  record->add_np_track(kNp, dma::Target::FnpMemory, 0, words_of(65520), true, true);
  EXPECT_EQ(record->tracks.size(), 4u);
  // 65521 words do not fit even in a fresh track, so the record throws and adds no track.
  expect_error<std::runtime_error>(
      [&] { record->add_np_track(kNp, dma::Target::FnpMemory, 0, words_of(65521), true, true); },
      "Error generating NP program.");
  EXPECT_EQ(record->tracks[3].words.size(), 65522u) << "earlier tracks keep their contents";
}

TEST(Record, Fnp2FiltersTrackIsReplaced) {
  auto record = program::new_record(HwVersion{});
  // A second filters track replaces the first one whole: both its ident and its words.
  record->add_fnp2_filters_track({1, 1, 1, 0}, {1, 2, 3});
  record->add_fnp2_filters_track({2, 1, 0, 0}, {9});
  ASSERT_NE(record->fnp2_filters_track, nullptr);
  EXPECT_EQ(record->fnp2_filters_track->ident, (hw::Ident{2, 1, 0, 0}));
  EXPECT_EQ(record->fnp2_filters_track->words, std::vector<uint32_t>{9});
}

}  // namespace
}  // namespace lumeq
