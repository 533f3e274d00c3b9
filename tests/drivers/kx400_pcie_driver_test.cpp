#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_files.h"
#include "drivers/kx400_pcie_driver.h"
#include "drivers/register_access.h"

namespace lumeq {
namespace {

using test::ForeignLock;
using test::ScopedEnv;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kChipSpace = 0x100000000ull;

uint32_t file_word(const std::string& file, uint32_t address) {
  const Bytes bytes = test::file_bytes(file, address, 4);
  uint32_t value = 0;
  std::memcpy(&value, bytes.data(), 4);
  return value;
}

class Kx400Files : public testing::Test {
 protected:
  std::string prefix() const { return dir_.path("kx400_"); }
  std::string make_chip(int index) { return dir_.make_file("kx400_" + std::to_string(index), kChipSpace); }
  TempDir dir_;
};

TEST_F(Kx400Files, NoPciAndAbsentChips) {
  EXPECT_THROW(Kx400PcieDriver(0, prefix()), DriverNotAvailable);
  make_chip(0);
  ScopedEnv no_pci("NO_PCI", "");
  testing::internal::CaptureStdout();
  EXPECT_THROW(Kx400PcieDriver(0, prefix()), DriverNotAvailable);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PCIe driver disabled\n");
}

// A file too short for the register window cannot back it: refused like an
// unmappable window instead of faulting at the first register access.
TEST_F(Kx400Files, FileTooShortForTheRegisterWindowIsRefused) {
  dir_.make_file("kx400_0", 0);
  EXPECT_THROW(Kx400PcieDriver(0, prefix()), DriverNotAvailable);
  dir_.make_file("kx400_1", 0xFCC00000ull + 0x100000 - 4);
  EXPECT_THROW(Kx400PcieDriver(1, prefix()), DriverNotAvailable);
}

TEST_F(Kx400Files, FileLockedByAnotherProcessIsRefused) {
  ForeignLock held(make_chip(0));
  testing::internal::CaptureStdout();
  EXPECT_THROW(Kx400PcieDriver(0, prefix()), DriverNotAvailable);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("ERROR (file lock): ", 0), 0u);
}

TEST_F(Kx400Files, ConstructionSetsUpTheFlashAndEnablesThePcieBridge) {
  const std::string file = make_chip(0);
  Kx400PcieDriver driver(0, prefix());
  EXPECT_STREQ(driver.desc(), "PCIe/KX400/32MB/0");
  EXPECT_EQ(driver.scratch_memory(), 0xC0000000u);
  EXPECT_EQ(driver.scratch_size(), 0x2000000u);
  EXPECT_EQ(file_word(file, 0xFCE01000) & 1u, 1u);
  EXPECT_EQ(file_word(file, 0xFCE00018), 0x200000u);
  EXPECT_EQ(file_word(file, 0xFCF20008), 1u);
  EXPECT_EQ(file_word(file, 0xFCF20100), 0xEBu);
  try {
    driver.get_spi_flash_controller()->get_id();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "get_id function is not yet implemented");
  }
}

TEST_F(Kx400Files, NoExtmemLeavesOnChipScratch) {
  make_chip(0);
  ScopedEnv no_extmem("NO_EXTMEM", "1");
  Kx400PcieDriver driver(0, prefix());
  EXPECT_STREQ(driver.desc(), "PCIe/KX400/0");
  EXPECT_EQ(driver.scratch_memory(), 0x20000100u);
  EXPECT_EQ(driver.scratch_size(), 0xFFF00u);
}

TEST_F(Kx400Files, WindowsAndFileTransfers) {
  const std::string file = make_chip(0);
  Kx400PcieDriver driver(0, prefix());
  write_reg(driver, 0xFCCFFFFC, 0xA5A5A5A5);
  EXPECT_EQ(file_word(file, 0xFCCFFFFC), 0xA5A5A5A5u);
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  // Straddling the register window's end: the device file as a whole.
  driver.write(0xFCCFFFFC, data.data(), data.size());
  EXPECT_EQ(test::file_bytes(file, 0xFCCFFFFC, 8), data);
  const uint32_t end = 0xC0000000u + driver.scratch_size();
  driver.write(end - 3, data.data(), 3);
  driver.write(0x20000100, data.data(), data.size());
  EXPECT_EQ(test::file_bytes(file, end - 3, 3), Bytes(data.begin(), data.begin() + 3));
  EXPECT_EQ(test::file_bytes(file, 0x20000100, 8), data);
}

// Partial or unaligned words are refused both ways, and nothing is written.
TEST_F(Kx400Files, RegisterWindowRefusesPartialAndUnalignedWords) {
  const std::string file = make_chip(0);
  Kx400PcieDriver driver(0, prefix());
  struct Case {
    bool write;
    uint32_t address;
    size_t size;
    const char* message;
  };
  const Case cases[] = {
      {false, 0xFCC00000, 6, "Unsupported register read of size 6. Registers operations must be 32bits aligned."},
      {true, 0xFCC00100, 6, "Unsupported register write of size 6. Registers operations must be 32bits aligned."},
      {false, 0xFCC00102, 4, "Unsupported register read of size 4. Registers operations must be 32bits aligned."},
      {true, 0xFCC00101, 8, "Unsupported register write of size 8. Registers operations must be 32bits aligned."},
  };
  Bytes bytes(8, 0x5A);
  for (const Case& c : cases) {
    try {
      if (c.write) {
        driver.write(c.address, bytes.data(), c.size);
      } else {
        driver.read(c.address, bytes.data(), c.size);
      }
      ADD_FAILURE() << std::hex << c.address << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(test::file_bytes(file, 0xFCC00100, 12), Bytes(12, 0));
}

TEST_F(Kx400Files, ShortFileTransferNamesTheAddress) {
  make_chip(0);
  Kx400PcieDriver driver(0, prefix());
  ASSERT_EQ(truncate(dir_.path("kx400_0").c_str(), 0x20000102), 0);
  uint32_t word = 0;
  try {
    driver.read(0x20000100, &word, 4);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unexpected transfer length at address: 20000100\nGot 2  expected 4");
  }
}

}  // namespace
}  // namespace lumeq
