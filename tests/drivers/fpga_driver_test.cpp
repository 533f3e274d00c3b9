/*
 * Checks FPGADriver and XilinxFPGA against plain files in a temporary directory: one shared
 * register file and, for each card, a card-to-host and a host-to-card channel file. XdmaBoardFiles
 * builds that layout and reads or writes words of the register file, so a test can seed values
 * before it constructs a driver and inspect what the driver wrote afterwards. The tests cover the
 * description taken from the IP register, how addresses are split between the register window and
 * the DMA channels, error reporting, availability and file locking, and the result codes of the
 * XilinxFPGA interface.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "drivers/fpga_driver.h"
#include "drivers/register_access.h"
#include "device_files.h"

namespace lumeq {
namespace {

using test::ForeignLock;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

// Size of the register file. The tests treat addresses below it as register-window addresses and
// addresses at or above it as DMA addresses.
constexpr uint64_t kWindowBytes = 0x200000;
// Channel file size. It covers every DMA offset the tests use, and its end is where the short read
// in FailedTransfersThrow begins.
constexpr uint64_t kChannelBytes = 0x300000;

// The XDMA files of `cards` boards under a temporary directory, the register
// file holding `ip_register` at 0x1F0000.
class XdmaBoardFiles {
 public:
  // The default IP value is the one the description test expects to read as "fpga-Quill_v2". Only
  // the directories card0 to card(cards-1) get channel files; every card shares the one register
  // file.
  explicit XdmaBoardFiles(uint32_t ip_register = 0x46700000, int cards = 1) {
    for (int card = 0; card < cards; ++card) {
      const std::string dir = "card" + std::to_string(card);
      dir_.make_file(dir + "/c2h0", kChannelBytes);
      dir_.make_file(dir + "/h2c0", kChannelBytes);
    }
    dir_.make_file("user", kWindowBytes);
    // The file is sized before this write, so the word at 0x1F0000 lands inside its 0x200000
    // bytes.
    put_register(0x1F0000, ip_register);
  }

  // Only the "card" prefix is passed. CardsCountTheBoardsOpened shows the driver reaching
  // card1/h2c0, so it appends the card number itself.
  XdmaFiles files() const { return {dir_.path("card"), dir_.path("user")}; }
  std::string c2h(int card = 0) const { return dir_.path("card" + std::to_string(card) + "/c2h0"); }
  std::string h2c(int card = 0) const { return dir_.path("card" + std::to_string(card) + "/h2c0"); }
  std::string user() const { return dir_.path("user"); }

  void put_register(uint32_t address, uint32_t value) const { test::put_file_word(user(), address, value); }
  uint32_t get_register(uint32_t address) const { return test::file_word(user(), address); }

 private:
  TempDir dir_;
};

TEST(FpgaDriver, DescriptionNamesTheIpOfTheBoard) {
  const struct {
    uint32_t ip_register;
    const char* desc;
  } cases[] = {
      {0x42A00000, "fpga-Quill_v1"}, {0x46700000, "fpga-Quill_v2"}, {0x4C000000, "fpga-Quill_v2"},
      {0x53512345, "fpga-KX400_v1"}, {0x00100000, "fpga-1"},
  };
  for (const auto& c : cases) {
    // Each case builds a fresh board, because the IP register is read when the driver is
    // constructed.
    XdmaBoardFiles board(c.ip_register);
    FPGADriver driver(board.files());
    // The IP value is streamed in hex so that a failing case can be identified.
    EXPECT_STREQ(driver.desc(), c.desc) << std::hex << c.ip_register;
    // Every board in the table reports a top-level register of 0.
    EXPECT_EQ(driver.top_level_reg(), 0u);
  }
}

TEST(FpgaDriver, RegistersGoThroughTheMappedWindow) {
  XdmaBoardFiles board;
  FPGADriver driver(board.files());
  // 0x1FFFFC is the last whole word of the window: 0x1FFFFC + 4 = 0x200000 = kWindowBytes.
  board.put_register(0x1FFFFC, 0xCAFEF00D);
  EXPECT_EQ(read_reg(driver, 0x1FFFFC), 0xCAFEF00Du);
  write_reg(driver, 0x1000, 0x12345678);
  EXPECT_EQ(board.get_register(0x1000), 0x12345678u);
  // The channels saw nothing of it.
  EXPECT_EQ(test::file_bytes(board.h2c(), 0x1000, 4), Bytes(4, 0));
}

TEST(FpgaDriver, HigherAddressesGoThroughTheDmaChannels) {
  XdmaBoardFiles board;
  FPGADriver driver(board.files());
  const Bytes card_data = {1, 2, 3, 4, 5, 6, 7, 8};
  // For DMA, the chip address is used directly as the offset into the card-to-host file.
  test::put_file_bytes(board.c2h(), 0x200000, card_data);
  Bytes read_back(card_data.size());
  driver.read(0x200000, read_back.data(), read_back.size());
  EXPECT_EQ(read_back, card_data);

  const Bytes host_data = {9, 8, 7, 6, 5};
  // A DMA write lands at the same offset in the host-to-card file.
  driver.write(0x280000, host_data.data(), host_data.size());
  EXPECT_EQ(test::file_bytes(board.h2c(), 0x280000, host_data.size()), host_data);
  // An access straddling the window's end goes to DMA as a whole.
  test::put_file_bytes(board.c2h(), 0x1FFFFC, card_data);
  // 0x1FFFFC + 8 crosses 0x200000, yet all eight bytes come from the card-to-host file at 0x1FFFFC
  // rather than being split with the window.
  driver.read(0x1FFFFC, read_back.data(), read_back.size());
  EXPECT_EQ(read_back, card_data);
}

TEST(FpgaDriver, FailedTransfersThrow) {
  XdmaBoardFiles board;
  FPGADriver driver(board.files());
  Bytes buffer(16);
  // Past the end of the channel file the card returns less than asked.
  try {
    // Only 8 of the 16 requested bytes lie before kChannelBytes, so the channel returns a short
    // count.
    driver.read(kChannelBytes - 8, buffer.data(), buffer.size());
    FAIL() << "short DMA read accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "An error occured while reading data from hardware");
  }
}

TEST(FpgaDriver, AbsentOrIncompleteBoardIsNotAvailable) {
  {
    TempDir empty;
    // Neither the card files nor the register file exist.
    EXPECT_THROW(FPGADriver({empty.path("card"), empty.path("user")}), DriverNotAvailable);
  }
  {
    XdmaBoardFiles board;
    // Removing a single channel file is enough to make the board unavailable.
    std::remove(board.h2c().c_str());
    EXPECT_THROW(FPGADriver(board.files()), DriverNotAvailable);
  }
  {
    XdmaBoardFiles board;
    // The channel files are intact here; only the register file is missing.
    std::remove(board.user().c_str());
    EXPECT_THROW(FPGADriver(board.files()), DriverNotAvailable);
  }
}

TEST(FpgaDriver, BoardLockedByAnotherProcessIsRefused) {
  XdmaBoardFiles board;
  ForeignLock held(board.c2h());
  testing::internal::CaptureStderr();
  EXPECT_THROW(FPGADriver(board.files()), DriverNotAvailable);
  // rfind with position 0 matches only at index 0, so this checks that stderr starts with the
  // prefix.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("ERROR (file lock): ", 0), 0u);
}

TEST(FpgaDriver, ReleasesTheBoardWhenDestroyed) {
  XdmaBoardFiles board;
  { FPGADriver first(board.files()); }
  // A fresh descriptor locks again: the channels of the first were closed.
  FPGADriver second(board.files());
  // The second driver must lock the same files again and read the IP register, giving the default
  // board's description.
  EXPECT_STREQ(second.desc(), "fpga-Quill_v2");
}

TEST(XilinxFpga, CardsCountTheBoardsOpened) {
  // Two cards share the files, and three XilinxFPGA objects are opened over them.
  XdmaBoardFiles board(0x46700000, 2);
  XilinxFPGA first(board.files());
  XilinxFPGA second(board.files());
  XilinxFPGA again(board.files());
  // The first board opened in the process gets card0.
  EXPECT_EQ(first.open_device(0), FPGA_OK);
  // Card 5 is the second board opened: card1.
  EXPECT_EQ(second.open_device(5), FPGA_OK);
  Bytes marker = {0xAB};
  // A DMA-mode write puts the byte at offset 0x300 of card1's host-to-card file.
  second.write_data(marker.data(), 1, 0x300, FPGA_MODE_DMA);
  EXPECT_EQ(test::file_bytes(board.h2c(1), 0x300, 1), marker);
  // Card 0 starts the count again.
  EXPECT_EQ(again.close_device(), FPGA_CLOSE_FAILURE);
  EXPECT_EQ(first.close_device(), FPGA_OK);
  // Once the first object is closed, opening card 0 again maps to card0's files.
  EXPECT_EQ(again.open_device(0), FPGA_OK);
  again.write_data(marker.data(), 1, 0x400, FPGA_MODE_DMA);
  EXPECT_EQ(test::file_bytes(board.h2c(0), 0x400, 1), marker);
}

TEST(XilinxFpga, ResultCodes) {
  XdmaBoardFiles board;
  XilinxFPGA fpga(board.files());
  uint32_t word = 0x5A5A5A5A;
  // Before open_device succeeds, mapping, reads and writes all return FPGA_NOT_OPEN, even with
  // valid arguments.
  EXPECT_EQ(fpga.map_memory_registers(0, 0, kWindowBytes), FPGA_NOT_OPEN);
  EXPECT_EQ(fpga.read_data(&word, 4, 0, FPGA_MODE_WINDOW), FPGA_NOT_OPEN);
  EXPECT_EQ(fpga.write_data(&word, 4, 0, FPGA_MODE_WINDOW), FPGA_NOT_OPEN);
  ASSERT_EQ(fpga.open_device(0), FPGA_OK);
  // The device is open but no window has been mapped yet.
  EXPECT_EQ(fpga.read_data(&word, 4, 0, FPGA_MODE_WINDOW), FPGA_NO_WINDOW);
  // Mode value 7 returns FPGA_OK but leaves the word untouched (it still holds 0x5A5A5A5A).
  EXPECT_EQ(fpga.read_data(&word, 4, 0x1F0000, 7), FPGA_OK);
  EXPECT_EQ(word, 0x5A5A5A5Au);
  // Window index 2 is rejected, and the next line shows the rejection maps no window.
  EXPECT_EQ(fpga.map_memory_registers(2, 0, kWindowBytes), FPGA_BAD_WINDOW);
  EXPECT_EQ(fpga.read_data(&word, 4, 0, FPGA_MODE_WINDOW), FPGA_NO_WINDOW);
  // Window 1 covers the whole register file.
  EXPECT_EQ(fpga.map_memory_registers(1, 0, kWindowBytes), FPGA_OK);
  // Outside the window nothing is copied.
  EXPECT_EQ(fpga.read_data(&word, 8, kWindowBytes - 4, FPGA_MODE_WINDOW), FPGA_NO_WINDOW);
  EXPECT_EQ(fpga.read_data(&word, 4, 0x1F0000, FPGA_MODE_WINDOW), FPGA_OK);
  // 0x1F0000 holds the default IP value written by XdmaBoardFiles.
  EXPECT_EQ(word, 0x46700000u);
  EXPECT_EQ(fpga.wait_for_interrupt(0), FPGA_OK);
  EXPECT_EQ(fpga.close_device(), FPGA_OK);
  // A second close fails because the device is already closed.
  EXPECT_EQ(fpga.close_device(), FPGA_CLOSE_FAILURE);
}

}  // namespace
}  // namespace lumeq
