/*
 * Tests the hardware dump: format_hw_dump's text for lists of recorded transfers, then, in child
 * processes, the recorder that HW_DUMP enables and that writes its file at exit. The child's
 * stdout is redirected to a file, so both the dump and the messages can be checked from the
 * parent.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "drivers/hw_dump_debug.h"
#include "device/sim/simulated_board.h"

namespace lumeq {
namespace {

// Builds a recorded transfer with its kind letter: 'r' for a read, 'w' for a write.
DebugEl read_of(uint32_t address, std::vector<uint8_t> bytes) {
  return {address, std::move(bytes), 'r'};
}
DebugEl write_of(uint32_t address, std::vector<uint8_t> bytes) {
  return {address, std::move(bytes), 'w'};
}

TEST(HwDumpFormat, LinesOfRecordedTransfers) {
  struct Case {
    const char* name;
    std::vector<DebugEl> elements;
    std::string text;
  };
  // Words are printed least significant byte first: {1, 2, 3, 4} at 0x100 prints as 04030201.
  // Consecutive identical reads fold into one line ending "// * n"; writes never fold.
  const Case cases[] = {
      {"repeated reads fold, a write follows",
       {read_of(0xFCC00010, {1, 0, 0, 0}), read_of(0xFCC00010, {1, 0, 0, 0}), read_of(0xFCC00010, {1, 0, 0, 0}),
        write_of(0xFCC00014, {5, 0, 0, 0})},
       "\nr fcc00010 00000001  // * 3\n\nw fcc00014 00000005\n"},
      {"one transfer of three words",
       {read_of(0x100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
       "r 00000100 04030201\nr 00000104 08070605\n\nr 00000108 0c0b0a09\n"},
      {"tail bytes come before the pending word",
       {write_of(0x20, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66})},
       "w 00000024 6655\n\nw 00000020 44332211\n"},
      {"identical writes never fold",
       {write_of(0x40, {7, 0, 0, 0}), write_of(0x40, {7, 0, 0, 0}), write_of(0x40, {7, 0, 0, 0})},
       "\nw 00000040 00000007\n\nw 00000040 00000007\n\nw 00000040 00000007\n"},
      {"polling run then a different read", {read_of(0x8, {0, 0, 0, 0}), read_of(0x8, {0, 0, 0, 0}), read_of(0x8, {1, 0, 0, 0})},
       "\nr 00000008 00000000  // * 2\n\nr 00000008 00000001\n"},
      {"nothing recorded", {}, ""},
  };
  // Each case's name is streamed with the check, to identify a failing case.
  for (const Case& c : cases) EXPECT_EQ(format_hw_dump(c.elements), c.text) << c.name;
}

// Reads a whole file. A file that cannot be opened yields an empty string.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The recorder lives for the whole process: it is exercised in a child
// process that exits normally, and the dump and the child's standard output
// are checked afterwards.
TEST(HwDumpDeathTest, RecordsHostTransfersAndWritesTheFileAtExit) {
  // The threadsafe style re-executes the test binary for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dump = ::testing::TempDir() + "hw_dump_test.txt";
  const std::string out = ::testing::TempDir() + "hw_dump_stdout.txt";
  // The dump is removed first, so that a file left by an earlier run cannot satisfy the check.
  std::remove(dump.c_str());
  EXPECT_EXIT(
      {
        std::freopen(out.c_str(), "w", stdout);
        setenv("HW_DUMP", dump.c_str(), 1);
        SimulatedBoard board;  // made before recording starts: its version read is not kept
        hw_dump_debug_init();
        hw_dump_debug_init();
        const uint32_t scratch = board.scratch_memory();
        uint32_t word = 0x2A;
        board.write(scratch, &word, 4);
        board.read(scratch, &word, 0);  // nothing at all
        board.fail_transfers(true);
        try {
          board.write(scratch, &word, 4);
        } catch (const std::runtime_error&) {
        }
        board.fail_transfers(false);
        board.read(scratch, &word, 4);
        board.read(scratch, &word, 4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The default board's scratch memory starts at 0x24000000. Only the 4-byte write and the two
  // folded reads appear: the zero-byte read and the failed write leave no line.
  char expected[256];
  std::snprintf(expected, sizeof(expected), "\nw %08x 0000002a\n\nr %08x 0000002a  // * 2\n", 0x24000000u,
                0x24000000u);
  EXPECT_EQ(file_text(dump), expected);
  // Calling hw_dump_debug_init twice still prints a single announcement; the second line is
  // printed when the dump is saved at exit.
  EXPECT_EQ(file_text(out), "Debug will be at " + dump + " as hardware dump file at exit...\nSaving hardware dump to " +
                                dump + "\n");
}

TEST(HwDumpDeathTest, NothingWithoutTheVariable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string out = ::testing::TempDir() + "hw_dump_quiet.txt";
  EXPECT_EXIT(
      {
        std::freopen(out.c_str(), "w", stdout);
        unsetenv("HW_DUMP");
        hw_dump_debug_init();
        SimulatedBoard board;
        uint32_t word = 1;
        board.write(board.scratch_memory(), &word, 4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Without HW_DUMP, neither initialising nor a transfer prints anything.
  EXPECT_EQ(file_text(out), "");
}

}  // namespace
}  // namespace lumeq
