/*
 * Checks the SoC clock helpers against a simulated board's registers. It covers the mode read back
 * from the main divider, the order in which set_clock_mode writes three dividers and then a
 * request register, and the refusals and timeout when a change cannot start or finish. The last
 * test reads the revision register and disables the watchdog.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "device/soc_clock.h"
#include "device/sim/simulated_board.h"
#include "model/helpers.h"

namespace lumeq {
namespace {

using test::expect_error;

constexpr uint32_t kMainDivider = 0xF0001190u;

TEST(SocClock, ModeReadFromTheMainDivider) {
  SimulatedBoard board;
  struct Case {
    uint32_t divider;
    soc::ClockMode mode;
  };
  // The upper bits of 0xABCDEF05 are ignored, so it reads as Economy, like 5.
  const Case cases[] = {{1, soc::ClockMode::Performance},
                        {5, soc::ClockMode::Economy},
                        {119, soc::ClockMode::LowPower},
                        {0xABCDEF05, soc::ClockMode::Economy}};
  for (const Case& c : cases) {
    board.poke(kMainDivider, c.divider);
    EXPECT_EQ(soc::get_clock_mode(&board), c.mode) << c.divider;
  }
  // A divider of 2 matches no mode, and the error reports the frequency it computed rather than
  // the divider.
  board.poke(kMainDivider, 2);
  expect_error<std::runtime_error>([&] { soc::get_clock_mode(&board); },
                                   "Unexpected frequency value detected: 200000000.");
}

TEST(SocClock, SetWritesTheThreeDividersThenRequests) {
  struct Case {
    soc::ClockMode mode;
    uint32_t second, main;
  };
  // The second divider is twice the main one plus one in each case: 3, 11 and 239 for 1, 5 and
  // 119.
  const Case cases[] = {{soc::ClockMode::Performance, 3, 1},
                        {soc::ClockMode::Economy, 11, 5},
                        {soc::ClockMode::LowPower, 239, 119}};
  for (const Case& c : cases) {
    SimulatedBoard board;
    board.clear_accesses();
    soc::set_clock_mode(&board, c.mode);
    EXPECT_EQ(board.peek(0xF00011A0u), c.second);
    EXPECT_EQ(board.peek(kMainDivider), c.main);
    EXPECT_EQ(board.peek(0xF00011B0u), c.main);
    EXPECT_EQ(soc::get_clock_mode(&board), c.mode);
    std::vector<uint32_t> writes;
    for (const auto& access : board.accesses()) {
      if (access.kind == 'w') writes.push_back(access.address);
    }
    // The request at 0xF0001030 is written last, after all three dividers.
    EXPECT_EQ(writes, std::vector<uint32_t>({0xF00011A0u, kMainDivider, 0xF00011B0u, 0xF0001030u}));
  }
}

TEST(SocClock, RefusedChanges) {
  SimulatedBoard board;
  board.clear_accesses();
  // A mode outside the enum is rejected before any register is read or written.
  expect_error<std::invalid_argument>([&] { soc::set_clock_mode(&board, static_cast<soc::ClockMode>(200000000)); },
                                      "Invalid clock mode");
  EXPECT_TRUE(board.accesses().empty());

  // While a change is already in progress, the call fails before writing any divider, so the main
  // divider keeps its initial 0.
  board.stall_clock_change(true);
  expect_error<std::runtime_error>([&] { soc::set_clock_mode(&board, soc::ClockMode::Economy); },
                                   "Clock mode is already changing.");
  EXPECT_EQ(board.peek(kMainDivider), 0u) << "nothing written";
}

TEST(SocClock, ChangeThatNeverCompletesTimesOut) {
  // A board whose change stays in progress once requested.
  class StuckBoard : public SimulatedBoard {
   public:
    void raw_write(uint32_t address, const void* buffer, size_t size) override {
      SimulatedBoard::raw_write(address, buffer, size);
      // Marking the change as in progress right after the request means it never reads as done.
      if (address == 0xF0001030u) stall_clock_change(true);
    }
  };
  StuckBoard board;
  const int64_t start = time_ms();
  expect_error<std::runtime_error>([&] { soc::set_clock_mode(&board, soc::ClockMode::LowPower); },
                                   "Failed to apply clock mode.");
  // The call gives up only after at least 10 ms, and the dividers written before the request stay
  // in place.
  EXPECT_GE(time_ms() - start, 10);
  EXPECT_EQ(board.peek(kMainDivider), 119u);
}

TEST(SocRegisters, RevisionAndWatchdog) {
  SimulatedBoard board;
  board.poke(0xF0000010u, 0x12);
  // 0x12 reads back as version 2, so the upper digit is not part of the revision.
  EXPECT_EQ(soc::version(board), 2u);
  board.poke(0xE8012008u, 3);
  soc::wdog_disable(&board);
  // Disabling the watchdog writes 0x1ACCE551 to 0xE8012C00 and clears 0xE8012008, which held 3.
  EXPECT_EQ(board.peek(0xE8012C00u), 0x1ACCE551u);
  EXPECT_EQ(board.peek(0xE8012008u), 0u);
}

}  // namespace
}  // namespace lumeq
