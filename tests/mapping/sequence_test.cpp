/*
 * Checks that split_program divides a program buffer into an information part (a four-byte length
 * word plus that many bytes) and a data part holding the rest, and how sequence_name joins a
 * prefix with layer names.
 */
#include "mapping/sequence.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace lumeq {
namespace {

// Writes length least significant byte first, so 0x102 becomes 02 01 00 00, and stops early if the
// buffer is shorter than four bytes; all other bytes are 0xEE.
std::vector<uint8_t> program_with_info_length(uint32_t length, size_t total_size) {
  std::vector<uint8_t> bytes(total_size, 0xEE);
  for (size_t i = 0; i < 4 && i < total_size; ++i) {
    bytes[i] = static_cast<uint8_t>(length >> (8 * i));
  }
  return bytes;
}

TEST(SplitProgram, InformationPartIsTheLengthWordAndThatManyBytes) {
  struct Case {
    uint32_t length;
    size_t total;
    size_t info_size;
    size_t data_size;
  };
  // info_size is 4 + length and data_size is the remainder: {8, 20} gives 12 and 8, and 0x102 in
  // 0x110 bytes gives 0x106 and 0x0A.
  const std::vector<Case> cases = {
      {8, 20, 12, 8},
      {0, 4, 4, 0},
      {0, 9, 4, 5},
      {16, 20, 20, 0},
      {0x102, 0x110, 0x106, 0x0A},  // the length is little-endian
  };
  for (const auto& c : cases) {
    const auto bytes = program_with_info_length(c.length, c.total);
    const auto parts = split_program({bytes.data(), bytes.size()});
    EXPECT_EQ(parts.program_info.data, bytes.data());
    EXPECT_EQ(parts.program_info.size, c.info_size);
    EXPECT_EQ(parts.program_data.size, c.data_size);
    // An empty data part comes back as a null pointer, not a pointer past the information part.
    if (c.data_size == 0) {
      EXPECT_EQ(parts.program_data.data, nullptr);
    } else {
      EXPECT_EQ(parts.program_data.data, bytes.data() + c.info_size);  // adjacent, no overlap
    }
  }
}

TEST(SplitProgram, EmptyProgramGivesEmptyViews) {
  const auto parts = split_program({});
  EXPECT_EQ(parts.program_info.data, nullptr);
  EXPECT_EQ(parts.program_info.size, 0u);
  EXPECT_EQ(parts.program_data.data, nullptr);
  EXPECT_EQ(parts.program_data.size, 0u);
}

TEST(SplitProgram, RefusesALengthBeyondTheBuffer) {
  struct Case {
    uint32_t length;
    size_t total;
  };
  // {0, 3} has no room for the length word and {17, 20} needs 21 bytes; in the last two rows 4 +
  // length does not fit in 32 bits, yet both must be refused.
  for (const auto& c : std::vector<Case>{{0, 3}, {17, 20}, {0xFFFFFFFF, 8}, {0xFFFFFFFC, 8}}) {
    const auto bytes = program_with_info_length(c.length, c.total);
    EXPECT_THROW(split_program({bytes.data(), bytes.size()}), std::invalid_argument) << c.length << " " << c.total;
  }
  EXPECT_THROW(split_program({nullptr, 8}), std::invalid_argument);
}

TEST(SequenceName, LastLayerOnlyWhenSeveral) {
  EXPECT_EQ(sequence_name("SW/", "a", "a", 1), "SW/a");
  EXPECT_EQ(sequence_name("SW/", "a", "b", 2), "SW/a-b");
  EXPECT_EQ(sequence_name("HW/", "conv", "dense", 5), "HW/conv-dense");
}

}  // namespace
}  // namespace lumeq
