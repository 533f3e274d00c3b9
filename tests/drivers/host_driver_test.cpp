/*
 * Tests HostDriver behaviour through SimulatedBoard: the scratch window chosen from the hardware
 * version, transfers of zero bytes that must not reach the transport, and accesses the simulated
 * board refuses.
 */
#include <gtest/gtest.h>

#include "device/sim/simulated_board.h"

namespace lumeq {
namespace {

TEST(HostDriver, ScratchWindowByHardwareVersion) {
  struct Case {
    HwVersion version;
    uint32_t base, size;
  };
  // Only KX400_v1 gets the small window. A neighbouring version, a different second byte and a
  // default HwVersion all get the large one.
  const Case cases[] = {
      {KX400_v1, 0x20000100, 0xFFF00},
      {HwVersion{0xBC, 0xA1, 0x03, 0x08}, 0x24000000, 0xC000000},
      {HwVersion{0xBC, 0xA2, 0x03, 0x09}, 0x24000000, 0xC000000},
      {HwVersion{}, 0x24000000, 0xC000000},
  };
  // A board that keeps the host driver's window as it is.
  class PlainBoard : public SimulatedBoard {
   public:
    using SimulatedBoard::SimulatedBoard;
    uint32_t scratch_size() const override { return HostDriver::scratch_size(); }
  };
  for (const Case& c : cases) {
    SimulatedBoard::Options options;
    options.version = c.version;
    // The size of 16 never shows in the expected sizes, because PlainBoard answers scratch_size
    // from HostDriver.
    options.scratch_size = 16;
    PlainBoard board(options);
    EXPECT_EQ(board.scratch_memory(), c.base) << c.version.to_string();
    EXPECT_EQ(board.scratch_size(), c.size) << c.version.to_string();
    EXPECT_EQ(board.top_level_reg(), 0xFCC00000u);
    EXPECT_EQ(board.lumeq_visible_memory(), 0u);
    EXPECT_EQ(board.lumeq_visible_memory_size(), 0u);
  }
}

TEST(HostDriver, EmptyTransfersReachNoTransport) {
  SimulatedBoard board;
  board.clear_accesses();
  // Transfers are set to fail, so any call that reached the transport would throw.
  board.fail_transfers(true);
  uint32_t word = 0;
  EXPECT_NO_THROW(board.read(0xFCC00000u, &word, 0));
  EXPECT_NO_THROW(board.write(0xFCC00000u, &word, 0));
  EXPECT_TRUE(board.accesses().empty());
  // A 4-byte read does throw, which confirms that the zero-byte calls above were skipped rather
  // than succeeding.
  EXPECT_THROW(board.read(0xFCC00000u, &word, 4), std::runtime_error);
}

TEST(SimulatedBoard, RefusesAccessesItCannotServe) {
  SimulatedBoard board;
  uint8_t bytes[6] = {};
  // A 4-byte read at a register address that is not word-aligned is refused, as is a 6-byte write
  // to a register.
  EXPECT_THROW(board.read(0xFCC00002u, bytes, 4), std::runtime_error);
  EXPECT_THROW(board.write(0xFCC00000u, bytes, 6), std::runtime_error);
  // Memory crossing the end of the window is not memory.
  EXPECT_THROW(board.read(board.scratch_memory() + board.scratch_size() - 2, bytes, 4), std::runtime_error);
  // Memory inside the window accepts unaligned reads that are not whole words.
  EXPECT_NO_THROW(board.read(board.scratch_memory() + 1, bytes, 6));
}

}  // namespace
}  // namespace lumeq
