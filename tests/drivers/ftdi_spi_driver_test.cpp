/*
 * Tests FTDISPIDriver against a library loaded under the name mpsse that logs each call it
 * receives and is steered by environment variables (channel count, failing calls, short transfers,
 * chip memory). Each test constructs a driver from the library's path, resets the log where
 * needed, and compares the exact call sequence and the error text. The last test drives the KX400
 * host protocol driver over this transport and checks the memory it leaves.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "device/hardware_device.h"
#include "device_files.h"
#include "drivers/dl_handle.h"
#include "drivers/ftdi_spi_driver.h"
#include "drivers/hardware_driver.h"
#include "drivers/kx400_spi_driver.h"
#include "standin_library.h"

namespace lumeq {
namespace {

using test::ScopedEnv;

class FtdiSpi : public testing::Test {
 protected:
  // Each test gets its own library instance, whose log the tests read and reset.
  test::StandinLibrary mpsse{"mpsse"};
  // Two channels, so the driver can open channel index 1; with one channel, construction is
  // refused (first case of ConstructionFailuresReleaseWhatWasAcquired).
  ScopedEnv adapter{"MPSSE_STANDIN_CHANNELS", "2"};
};

TEST_F(FtdiSpi, OpensTheSecondChannelAtTenMegahertz) {
  { FTDISPIDriver spi(mpsse.path()); }
  // The driver opens channel 1 at 10000000. On destruction it closes the channel before
  // Cleanup_libMPSSE.
  EXPECT_EQ(mpsse.log(),
            "Init_libMPSSE\nSPI_GetNumChannels\nSPI_OpenChannel 1\nSPI_InitChannel 10000000 1\n"
            "SPI_CloseChannel\nCleanup_libMPSSE\n");
}

TEST_F(FtdiSpi, ChangesTheLineOnlyWhenItDiffers) {
  FTDISPIDriver spi(mpsse.path());
  // Drops the constructor's calls so that only the chip-select calls are logged.
  mpsse.reset();
  // Slave 0 costs a ChangeCS and a ToggleCS. Asserting the same slave again only toggles. Slave 2
  // needs ChangeCS again.
  spi.chip_select(0, false);
  spi.chip_select(0, true);
  spi.chip_select(2, true);
  EXPECT_EQ(mpsse.log(),
            "SPI_ChangeCS 0x20\nSPI_ToggleCS 0\nSPI_ToggleCS 1\nSPI_ChangeCS 0x28\nSPI_ToggleCS 1\n");
  mpsse.reset();
  EXPECT_THROW(
      {
        try {
          spi.chip_select(5, true);
        } catch (const std::invalid_argument& error) {
          EXPECT_STREQ(error.what(), "FTDISPIDriver supports up to 5 slaves.");
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_EQ(mpsse.log(), "");
}

TEST_F(FtdiSpi, TransfersAreWholeByteCountsWithoutChipSelectOptions) {
  FTDISPIDriver spi(mpsse.path());
  mpsse.reset();
  uint8_t bytes[5] = {0x60, 0, 0, 0, 0};
  // Both transfers pass their exact byte count with options 0.
  spi.write(bytes, 5);
  spi.read(bytes, 4);
  EXPECT_EQ(mpsse.log(), "SPI_Write 5 options 0\nSPI_Read 4 options 0\n");
}

// Every row: a knob of the stand-in, the call that fails, and the message.
TEST_F(FtdiSpi, FailuresNameTheCallAndItsStatus) {
  struct Case {
    const char* knob;
    const char* value;
    const char* message;
  };
  // MPSSE_STANDIN_FAIL makes the named call return the given status. MPSSE_STANDIN_SHORT makes it
  // report the given byte count instead of 4.
  const Case cases[] = {
      {"MPSSE_STANDIN_FAIL", "SPI_ChangeCS:3", "Error while calling SPI_ChangeCS: 3"},
      {"MPSSE_STANDIN_FAIL", "SPI_ToggleCS:7", "Error while calling SPI_ToggleCS: 7"},
      {"MPSSE_STANDIN_FAIL", "SPI_Read:2", "Error while calling SPI_Read: 2"},
      {"MPSSE_STANDIN_FAIL", "SPI_Write:5", "Error while calling SPI_Write: 5"},
      {"MPSSE_STANDIN_SHORT", "SPI_Read:3", "Requested to read 4 bytes but received 3"},
      {"MPSSE_STANDIN_SHORT", "SPI_Write:0", "Requested to write 4 bytes but received 0"},
  };
  for (const Case& c : cases) {
    FTDISPIDriver spi(mpsse.path());
    // The knob is set after construction, so only the calls in the try block can fail; the first
    // one that fails ends the block.
    ScopedEnv knob(c.knob, c.value);
    uint8_t bytes[4] = {};
    try {
      spi.chip_select(1, true);
      spi.write(bytes, 4);
      spi.read(bytes, 4);
      ADD_FAILURE() << "no failure for " << c.value;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST_F(FtdiSpi, ConstructionFailuresReleaseWhatWasAcquired) {
  struct Case {
    const char* channels;
    const char* fail;
    const char* message;  // null: DriverNotAvailable
    const char* log;
  };
  // One channel is not an error but DriverNotAvailable. Each failing step is followed only by the
  // release of the steps before it, as the expected logs show.
  const Case cases[] = {
      {"1", "", nullptr, "Init_libMPSSE\nSPI_GetNumChannels\nCleanup_libMPSSE\n"},
      {"2", "SPI_GetNumChannels:9", "Error while calling SPI_GetNumChannels: 9",
       "Init_libMPSSE\nSPI_GetNumChannels\nCleanup_libMPSSE\n"},
      {"2", "SPI_OpenChannel:2", "Error while calling SPI_OpenChannel: 2",
       "Init_libMPSSE\nSPI_GetNumChannels\nSPI_OpenChannel 1\nCleanup_libMPSSE\n"},
      {"2", "SPI_InitChannel:4", "Error while calling SPI_InitChannel: 4",
       "Init_libMPSSE\nSPI_GetNumChannels\nSPI_OpenChannel 1\nSPI_InitChannel 10000000 1\nSPI_CloseChannel\n"
       "Cleanup_libMPSSE\n"},
  };
  for (const Case& c : cases) {
    ScopedEnv channels("MPSSE_STANDIN_CHANNELS", c.channels);
    ScopedEnv fail("MPSSE_STANDIN_FAIL", c.fail);
    // The log is reset per case, so it holds this construction and its clean-up only.
    mpsse.reset();
    if (c.message == nullptr) {
      EXPECT_THROW(FTDISPIDriver spi(mpsse.path()), DriverNotAvailable);
    } else {
      try {
        FTDISPIDriver spi(mpsse.path());
        ADD_FAILURE() << "no failure for " << c.fail;
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
    // The log is checked whether construction threw DriverNotAvailable or a runtime_error.
    EXPECT_EQ(mpsse.log(), c.log) << c.fail;
  }
}

TEST_F(FtdiSpi, MissingLibraryOrEntryPointIsALoadError) {
  // A path that does not exist fails at load time with DlHandleError.
  EXPECT_THROW(FTDISPIDriver spi(LUMEQ_STANDIN_DIR "/no-such-libmpsse.so"), DlHandleError);
  // This library lacks an entry point. Loading fails, and its empty log shows none of its
  // functions was called.
  test::StandinLibrary partial("mpsse", LUMEQ_STANDIN_PARTIAL_DIR);
  EXPECT_THROW(FTDISPIDriver spi(partial.path()), DlHandleError);
  EXPECT_EQ(partial.log(), "");
}

// The whole link: protocol driver over the MPSSE transport, against the
// stand-in chip's memory.
TEST_F(FtdiSpi, HostSpiDriverReadsTheVersionAndSetsUpTheFlash) {
  // Seeds two words of the chip memory as address=value pairs in hex.
  ScopedEnv memory("MPSSE_STANDIN_MEMORY", "fcc00000=bca10309,fce00018=00010000");
  Kx400HostSpiDriver host(std::make_unique<FTDISPIDriver>(mpsse.path()));
  // The word seeded at 0xfcc00000 comes back, through the protocol driver, as these four version
  // bytes.
  EXPECT_EQ(read_hw_version(host), (HwVersion{0xBC, 0xA1, 0x03, 0x09}));
  // _standin_word reads the chip memory directly, so these checks see the words the host driver's
  // constructor left there, including the changed word at 0xFCE00018.
  const auto word = mpsse.function<uint32_t (*)(uint32_t)>("_standin_word");
  EXPECT_EQ(word(0xFCE00018), 0x00200000u);
  EXPECT_EQ(word(0xFCF20000), 0x8080001Fu);
  EXPECT_EQ(word(0xFCF200F4), 0x00105219u);
  EXPECT_EQ(word(0xFCF20100), 0xEBu);
  EXPECT_EQ(word(0xFCF20008), 1u);
}

}  // namespace
}  // namespace lumeq
