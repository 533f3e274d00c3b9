#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/soc_clock.h"
#include "device_files.h"
#include "drivers/kx200_pcie_driver.h"
#include "drivers/register_access.h"
#include "fake_soc.h"
#include "model/helpers.h"

namespace lumeq {
namespace {

using test::file_word;
using test::ForeignLock;
using test::put_file_word;
using test::ScopedEnv;
using test::TempDir;

constexpr uint64_t kChipSpace = 0x100000000ull;
constexpr uint32_t kSocVersion = 0xF0000010;

// Device files of the accelerator under a temporary directory.
class PcieFilesFixture : public testing::Test {
 protected:
  PcieFiles files() const { return {{dir_.path("lumeq"), dir_.path("reda")}}; }
  // A chip file whose SoC revision register reads `revision`.
  std::string make_chip(const std::string& name, uint32_t revision = 2) {
    const std::string file = dir_.make_file(name, kChipSpace);
    put_file_word(file, kSocVersion, revision);
    return file;
  }
  static std::string message_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  }

  TempDir dir_;
};

TEST_F(PcieFilesFixture, NoPciDisablesTheDriver) {
  make_chip("lumeq0");
  ScopedEnv no_pci("NO_PCI", "");
  testing::internal::CaptureStdout();
  EXPECT_THROW(Kx200PcieDriver(0, files()), DriverNotAvailable);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "PCIe driver disabled\n");
}

TEST_F(PcieFilesFixture, AbsentChipIsNotAvailableSilently) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(Kx200PcieDriver(0, files()), DriverNotAvailable);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(PcieFilesFixture, OpensTheFirstFileOfTheIndexThatExists) {
  make_chip("reda12", 3);
  Kx200PcieDriver fallback(12, files());
  EXPECT_STREQ(fallback.desc(), "PCIe/Quill_v3/12");
  make_chip("lumeq0", 2);
  make_chip("reda0", 1);
  Kx200PcieDriver first(0, files());
  EXPECT_STREQ(first.desc(), "PCIe/Quill_v2/0");
}

TEST_F(PcieFilesFixture, FileLockedByAnotherProcessIsRefused) {
  const std::string file = make_chip("lumeq0");
  make_chip("reda0");
  ForeignLock held(file);
  testing::internal::CaptureStdout();
  // The locked first file ends the attempt: the second is not tried.
  EXPECT_THROW(Kx200PcieDriver(0, files()), DriverNotAvailable);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("ERROR (file lock): ", 0), 0u);
}

TEST_F(PcieFilesFixture, TransfersArePositionedAtTheChipAddress) {
  const std::string file = make_chip("lumeq0");
  Kx200PcieDriver driver(0, files());
  put_file_word(file, 0xFCC00010, 0xDEADBEEF);
  EXPECT_EQ(read_reg(driver, 0xFCC00010), 0xDEADBEEFu);
  const std::vector<uint8_t> block = {1, 2, 3, 4, 5, 6, 7};
  driver.write(0x24000003, block.data(), block.size());
  EXPECT_EQ(test::file_bytes(file, 0x24000003, block.size()), block);
}

TEST_F(PcieFilesFixture, TransferFailuresNameAddressAndErrno) {
  const std::string fifo = dir_.path("lumeq0");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto low = create_low_level_driver(0, files());
  uint32_t word = 0;
  const std::string cause = " errno(" + std::to_string(ESPIPE) + "): " + std::strerror(ESPIPE);
  EXPECT_EQ(message_of([&] { low->read(0xFCC00000, &word, 4); }),
            "Error reading at 0xfcc00000 len: 4" + cause);
  EXPECT_EQ(message_of([&] { low->write(0xFCC00000, &word, 4); }),
            "Error writing  at 0xfcc00000 len: 4" + cause);

  const std::string short_file = dir_.make_file("reda1", 2);
  auto short_driver = create_low_level_driver(1, files());
  EXPECT_EQ(message_of([&] { short_driver->read(0, &word, 4); }),
            "unexpected transfer len: 2  expected: 4");
}

// The SoC clock through the driver's SoC interface: the mode is the main
// divider's; a change writes the three dividers and then waits for the chip
// to clear its request bit, which a file never does.
TEST_F(PcieFilesFixture, ClockModeFollowsTheDividersOfTheChip) {
  const std::string file = make_chip("lumeq0");
  Kx200PcieDriver driver(0, files());
  SocDriver& soc = driver;
  constexpr uint32_t kChange = 0xF0001030, kMain = 0xF0001190, kSecond = 0xF00011A0, kThird = 0xF00011B0;
  const std::pair<uint32_t, soc::ClockMode> modes[] = {
      {1, soc::ClockMode::Performance}, {5, soc::ClockMode::Economy}, {119, soc::ClockMode::LowPower}};
  for (const auto& mode : modes) {
    put_file_word(file, kMain, mode.first);
    EXPECT_EQ(soc.get_clock_mode(), mode.second) << mode.first;
  }
  put_file_word(file, kMain, 2);
  EXPECT_EQ(message_of([&] { soc.get_clock_mode(); }), "Unexpected frequency value detected: 200000000.");

  put_file_word(file, kChange, 1);
  EXPECT_EQ(message_of([&] { soc.set_clock_mode(soc::ClockMode::Economy); }), "Clock mode is already changing.");
  EXPECT_EQ(file_word(file, kMain), 2u);
  put_file_word(file, kChange, 0);
  EXPECT_EQ(message_of([&] { soc.set_clock_mode(soc::ClockMode::Economy); }), "Failed to apply clock mode.");
  EXPECT_EQ(file_word(file, kSecond), 11u);
  EXPECT_EQ(file_word(file, kMain), 5u);
  EXPECT_EQ(file_word(file, kThird), 5u);
  EXPECT_EQ(file_word(file, kChange), 1u);
  EXPECT_EQ(soc.get_clock_mode(), soc::ClockMode::Economy);
}

TEST_F(PcieFilesFixture, PowerMeterIsNullWhileMeasurementIsOff) {
  make_chip("lumeq0");
  Kx200PcieDriver driver(0, files());
  EXPECT_EQ(driver.power_meter(), nullptr);
  driver.toggle_power_measurement(false);
  EXPECT_EQ(driver.power_meter(), nullptr);
}

// A board without a power monitor: neither bus answers. The set-up fails at
// once, on a short look for an idle I3C controller, and leaves no meter
// behind, so every later attempt fails the same way. The look lasts a tenth
// of a second of the clock, however busy the machine: twenty attempts take
// seconds, where waiting out the bus's 10 s time-out in each would take
// minutes.
TEST_F(PcieFilesFixture, PowerSetUpWithoutAMonitorFailsFastAndLeavesNoMeter) {
  make_chip("lumeq0");
  Kx200PcieDriver driver(0, files());
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 20; ++attempt) {
    ASSERT_EQ(message_of([&] { driver.toggle_power_measurement(true); }),
              "No power monitor found: no answer on i2c and the i3c controller is not ready.");
    EXPECT_EQ(driver.power_meter(), nullptr);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// The power thread's handle: a SoC whose monitor answers on I2C.
class PowerLink : public BlockDevice {
 public:
  explicit PowerLink(test::FakeSoc* soc) : soc_(soc) {}
  void read(uint32_t address, void* buffer, size_t size) const override { soc_->read(address, buffer, size); }
  void write(uint32_t address, const void* buffer, size_t size) override { soc_->write(address, buffer, size); }

 private:
  test::FakeSoc* soc_;
};

TEST_F(PcieFilesFixture, DriverDestroyedWhileMeasuringStopsItsPowerThread) {
  make_chip("lumeq0");
  test::FakeSoc soc;
  soc.set_monitor_register(0xE1, 'T', 'I');  // an INA231 reading 10 V, 7 mA
  soc.set_monitor_register(0x02, 0x1F, 0x40);
  soc.set_monitor_register(0x01, 0x00, 0x03);
  PcieFiles with_monitor = files();
  with_monitor.open_power_link = [&soc](int) { return std::make_unique<PowerLink>(&soc); };
  std::shared_ptr<PowerMeter> meter;
  {
    Kx200PcieDriver driver(0, with_monitor);
    driver.toggle_power_measurement(true);
    meter = driver.power_meter();
    ASSERT_NE(meter, nullptr);
    // The bound only ends a test that fails: a loaded machine may take long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (meter->events().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(meter->events().empty());
    EXPECT_EQ(meter->events().front().voltage, 10000000u);
  }
  // Joined with the driver: the SoC sees no access after it is gone.
  soc.clear_log();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(soc.accesses_between(0, 0xFFFFFFFFu), 0u);
  // The meter a caller still holds outlives the driver.
  EXPECT_FALSE(meter->events().empty());
}

}  // namespace
}  // namespace lumeq
