/*
 * Tests the KX400 PCIe driver against device files in a temporary directory rather than real
 * hardware. Each chip file is as large as the chip's 32-bit address space, so a chip address is
 * also its offset in the file, and the tests check the driver's writes by reading the file
 * directly. Construction must find, lock and map the file, or it throws DriverNotAvailable. An
 * injected mapping function lets the tests refuse chosen windows.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "device_files.h"
#include "drivers/kx400_pcie_driver.h"
#include "drivers/register_access.h"

namespace lumeq {
namespace {

using test::file_word;
using test::ForeignLock;
using test::ScopedEnv;
using test::TempDir;
using Bytes = std::vector<uint8_t>;

// Covers the whole 32-bit address space, so every chip address the driver touches has a byte at
// the same offset in the file.
constexpr uint64_t kChipSpace = 0x100000000ull;

class Kx400Files : public testing::Test {
 protected:
  // The driver appends its index to this prefix, so index 0 opens "kx400_0" in the temporary
  // directory.
  std::string prefix() const { return dir_.path("kx400_"); }
  std::string make_chip(int index) { return dir_.make_file("kx400_" + std::to_string(index), kChipSpace); }
  TempDir dir_;
};

TEST_F(Kx400Files, NoPciAndAbsentChips) {
  // With no file for index 0, the chip is absent.
  EXPECT_THROW(Kx400PcieDriver(0, prefix()), DriverNotAvailable);
  make_chip(0);
  // Once NO_PCI is set, even an existing chip file is refused, and a notice is printed instead.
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
  // The register window runs from 0xFCC00000 for 1 MiB; this file ends 4 bytes short, so the
  // window's last word has nothing behind it.
  dir_.make_file("kx400_1", 0xFCC00000ull + 0x100000 - 4);
  EXPECT_THROW(Kx400PcieDriver(1, prefix()), DriverNotAvailable);
}

TEST_F(Kx400Files, FileLockedByAnotherProcessIsRefused) {
  ForeignLock held(make_chip(0));
  testing::internal::CaptureStdout();
  EXPECT_THROW(Kx400PcieDriver(0, prefix()), DriverNotAvailable);
  // rfind from position 0 only matches at the start, so this checks that the output begins with
  // the lock error.
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("ERROR (file lock): ", 0), 0u);
}

TEST_F(Kx400Files, ConstructionSetsUpTheFlashAndEnablesThePcieBridge) {
  const std::string file = make_chip(0);
  Kx400PcieDriver driver(0, prefix());
  EXPECT_STREQ(driver.desc(), "PCIe/KX400/32MB/0");
  // With external memory mapped, scratch is 32 MiB at 0xC0000000, which matches the "32MB" in the
  // description.
  EXPECT_EQ(driver.scratch_memory(), 0xC0000000u);
  EXPECT_EQ(driver.scratch_size(), 0x2000000u);
  // Construction leaves these register values in the file; the test reads them from the file
  // rather than through the driver.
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
  // Without external memory, scratch stays in on-chip memory: 0xFFF00 bytes from 0x20000100,
  // ending at 0x20100000.
  ScopedEnv no_extmem("NO_EXTMEM", "1");
  Kx400PcieDriver driver(0, prefix());
  EXPECT_STREQ(driver.desc(), "PCIe/KX400/0");
  EXPECT_EQ(driver.scratch_memory(), 0x20000100u);
  EXPECT_EQ(driver.scratch_size(), 0xFFF00u);
}

TEST_F(Kx400Files, WindowsAndFileTransfers) {
  const std::string file = make_chip(0);
  Kx400PcieDriver driver(0, prefix());
  // Writes the last word of the 1 MiB register window.
  write_reg(driver, 0xFCCFFFFC, 0xA5A5A5A5);
  EXPECT_EQ(file_word(file, 0xFCCFFFFC), 0xA5A5A5A5u);
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  // Straddling the register window's end: the device file as a whole.
  driver.write(0xFCCFFFFC, data.data(), data.size());
  EXPECT_EQ(test::file_bytes(file, 0xFCCFFFFC, 8), data);
  // Writes the last 3 bytes of the external scratch window and some on-chip memory, then checks
  // that both reach the file at their chip addresses.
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
  // Size 6 is not a whole number of words, and 0xFCC00102 and 0xFCC00101 are not word-aligned, so
  // each case fails either way.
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
  // These 12 bytes cover both refused writes (0xFCC00100 for 6 bytes and 0xFCC00101 for 8 bytes),
  // and all of them must still be zero.
  EXPECT_EQ(test::file_bytes(file, 0xFCC00100, 12), Bytes(12, 0));
}

TEST_F(Kx400Files, ExternalMemoryFallsBackToTheLargestWindowThatMaps) {
  constexpr uint32_t kMiB = 0x100000;
  struct Case {
    uint32_t largest_mapping;  // 0: no external window maps
    const char* desc;
    uint32_t scratch_memory, scratch_size;
    std::vector<uint32_t> tried_mib;
  };
  // The driver tries 32, 16, 8, 4 and then 2 MiB at 0xC0000000. It stops at the first size that
  // maps, and falls back to on-chip scratch when none of them does.
  const Case cases[] = {
      {32 * kMiB, "PCIe/KX400/32MB/0", 0xC0000000u, 32 * kMiB, {32}},
      {16 * kMiB, "PCIe/KX400/16MB/0", 0xC0000000u, 16 * kMiB, {32, 16}},
      {8 * kMiB, "PCIe/KX400/8MB/0", 0xC0000000u, 8 * kMiB, {32, 16, 8}},
      {0, "PCIe/KX400/0", 0x20000100u, 0xFFF00u, {32, 16, 8, 4, 2}},
  };
  const std::string file = make_chip(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc);
    std::vector<uint32_t> tried_mib;
    const auto map = [&](int fd, uint32_t offset, uint32_t size) -> uint8_t* {
      // Only the external window is refused; the register window and other windows map as usual.
      if (offset != 0xC0000000u) return Kx400PcieDriver::map_window(fd, offset, size);
      tried_mib.push_back(size / kMiB);
      return size <= c.largest_mapping ? Kx400PcieDriver::map_window(fd, offset, size) : nullptr;
    };
    Kx400PcieDriver driver(0, prefix(), map);
    EXPECT_STREQ(driver.desc(), c.desc);
    EXPECT_EQ(driver.scratch_memory(), c.scratch_memory);
    EXPECT_EQ(driver.scratch_size(), c.scratch_size);
    EXPECT_EQ(tried_mib, c.tried_mib);
    // The last byte of the scratch window reaches the file at its chip address.
    const uint8_t byte = 0x5A;
    const uint32_t last = c.scratch_memory + c.scratch_size - 1;
    driver.write(last, &byte, 1);
    EXPECT_EQ(test::file_bytes(file, last, 1), Bytes{byte});
  }
}

TEST_F(Kx400Files, RegisterWindowThatDoesNotMapMakesTheChipUnavailable) {
  make_chip(0);
  const auto refuse_registers = [](int fd, uint32_t offset, uint32_t size) -> uint8_t* {
    return offset == 0xFCC00000u ? nullptr : Kx400PcieDriver::map_window(fd, offset, size);
  };
  // Refusing the register window alone makes the whole chip unavailable.
  EXPECT_THROW(Kx400PcieDriver(0, prefix(), refuse_registers), DriverNotAvailable);
  // The file was closed and its lock released: the chip opens again.
  Kx400PcieDriver again(0, prefix());
  EXPECT_STREQ(again.desc(), "PCIe/KX400/32MB/0");
}

TEST_F(Kx400Files, ShortFileTransferNamesTheAddress) {
  make_chip(0);
  Kx400PcieDriver driver(0, prefix());
  // Cuts the file two bytes into the word at 0x20000100, so a 4-byte read there gets only 2 bytes,
  // and the error gives the address in hex along with both counts.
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
