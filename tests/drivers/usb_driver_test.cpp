/*
 * Tests the USB driver against a board made of fake firmware on a pseudo-terminal, a fake SoC and
 * a fake sysfs tree. Construction is checked first: the NO_USB variable disables the link, a
 * missing board means no driver, the SoC revision chooses the description and version, and a
 * silent board fails with a time-out. The UsbDriverOnBoard fixture then builds a driver, clears
 * the firmware's log, and checks chunked transfers, recovery after failed transfers and power
 * measurement. Measurement runs on a thread of its own, so the tests poll the meter through
 * wait_for_event.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "drivers/usb_driver.h"
#include "model/helpers.h"
#include "usb_board_fixture.h"

namespace lumeq {
namespace {

using test::FakeFirmware;
using test::UsbBoard;
using Bytes = std::vector<uint8_t>;

// Exposes the version the driver stored.
class InspectedUsbDriver : public UsbDriver {
 public:
  using UsbDriver::UsbDriver;
  // Inherits the driver's constructors and only exposes hw_version_ for checking.
  HwVersion version() const { return hw_version_; }
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The third argument of setenv overwrites an existing value. The destructor unsets the variable
  // rather than restoring an earlier value. `name_` keeps the pointer, not a copy, so the name
  // must outlive the object; string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(UsbDriver, NoUsbDisablesTheLink) {
  UsbBoard board;
  // The driver must refuse with an empty value as well as with "1", so the variable being set is
  // what counts.
  for (const char* value : {"1", ""}) {
    ScopedEnv no_usb("NO_USB", value);
    testing::internal::CaptureStdout();
    EXPECT_THROW(UsbDriver driver(board.sysfs.paths()), DriverNotAvailable);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "USB driver disabled\n");
  }
  // This holds across both iterations: a disabled driver sends nothing to the firmware.
  EXPECT_TRUE(board.firmware.received().empty()) << "the board is not touched";
}

TEST(UsbDriver, NoBoardNoDriver) {
  test::FakeSysfs sysfs;
  EXPECT_THROW(UsbDriver driver(sysfs.paths()), DriverNotAvailable);
}

TEST(UsbDriver, DescriptionAndVersionFromTheSocRevision) {
  UsbBoard board;
  testing::internal::CaptureStdout();
  InspectedUsbDriver driver(board.sysfs.paths());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found lumeq board: ttyACM0\r\nSwitched to bin commands\r\n");
  EXPECT_STREQ(driver.desc(), "USB/Quill_v2");
  EXPECT_EQ(driver.version(), Quill_v2);
  const auto requests = board.firmware.requests();
  ASSERT_GE(requests.size(), 1u);
  // The revision is one 4-byte read at 0xF0000010. The default fake SoC answers it with a value
  // the driver maps to Quill_v2.
  EXPECT_EQ(requests[0].command, 1u) << "the first command reads the revision";
  EXPECT_EQ(requests[0].address, 0xF0000010u);
  EXPECT_EQ(requests[0].length, 4u);

  UsbBoard other;
  // Writing a different revision at the same address must change the description to Quill_v3.
  other.soc.poke(0xF0000010, 0x13);
  testing::internal::CaptureStdout();
  UsbDriver third(other.sysfs.paths());
  // The output is thrown away, but the capture must still be ended before another one begins.
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(third.desc(), "USB/Quill_v3");
}

TEST(UsbDriver, BoardThatDoesNotAnswerFailsConstruction) {
  UsbBoard board;
  FakeFirmware::Behaviour silent;
  silent.silent = true;
  board.firmware.set_behaviour(silent);
  testing::internal::CaptureStdout();
  // The catch for DriverNotAvailable comes first, so that it is told apart from the plain
  // runtime_error a time-out gives.
  try {
    UsbDriver driver(board.sysfs.paths());
    ADD_FAILURE() << "constructed";
  } catch (const DriverNotAvailable&) {
    ADD_FAILURE() << "a board that opens is not an absent link";
  } catch (const std::runtime_error& e) {
    // A time-out: no call failed, so no errno.
    EXPECT_STREQ(e.what(), "Error reading at 0xf0000010 len: 4");
  }
  testing::internal::GetCapturedStdout();
}

class UsbDriverOnBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    driver = std::make_unique<UsbDriver>(board.sysfs.paths());
    testing::internal::GetCapturedStdout();
    // The construction requests are cleared, so commands() sees only the test's own traffic.
    board.firmware.clear();
  }
  void TearDown() override { driver.reset(); }

  // Returns (address, length) for each request with the given command number, in the order
  // received. In these tests command 1 is a read and command 2 a write.
  std::vector<std::pair<uint32_t, uint32_t>> commands(uint32_t command) const {
    std::vector<std::pair<uint32_t, uint32_t>> found;
    for (const auto& r : board.firmware.requests()) {
      if (r.command == command) found.emplace_back(r.address, r.length);
    }
    return found;
  }

  UsbBoard board;
  std::unique_ptr<UsbDriver> driver;
};

TEST_F(UsbDriverOnBoard, TransfersSplitIntoKilobyteChunks) {
  Bytes out(2500);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + 5);
  driver->write(0x20000100, out.data(), out.size());
  Bytes in(2500);
  driver->read(0x20000100, in.data(), in.size());
  EXPECT_EQ(in, out);
  // 2500 bytes split as 1024 + 1024 + 452, at 0x20000100, then 0x100 + 0x400 = 0x500, then 0x900.
  const std::vector<std::pair<uint32_t, uint32_t>> chunks = {
      {0x20000100, 1024}, {0x20000500, 1024}, {0x20000900, 452}};
  EXPECT_EQ(commands(2), chunks);
  EXPECT_EQ(commands(1), chunks);

  board.firmware.clear();
  driver->write(0x20000100, out.data(), 1024);
  EXPECT_EQ(commands(2).size(), 1u);
  // Exactly 1024 bytes is one chunk, not two.
  ASSERT_TRUE(board.firmware.wait_received(1046)) << "one command and its trailing zero";
}

TEST_F(UsbDriverOnBoard, FailedTransfersThrowAndTheDriverStaysUsable) {
  FakeFirmware::Behaviour mute;
  mute.answer = false;
  board.firmware.set_behaviour(mute);
  // 2000 bytes would take two reads (1024 + 976). Only the first one is sent once it times out.
  uint8_t bytes[2000] = {};
  testing::internal::CaptureStdout();
  try {
    driver->read(0x20000100, bytes, sizeof(bytes));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // A time-out: no call failed, so no errno.
    EXPECT_STREQ(e.what(), "Error reading at 0x20000100 len: 2000");
  }
  try {
    driver->write(0x20000ABC, bytes, 8);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // A time-out: no call failed, so no errno.
    EXPECT_STREQ(e.what(), "Error writing  at 0x20000abc len: 8");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "timeout waiting response\r\ntimeout waiting response\r\n");
  EXPECT_EQ(commands(1).size(), 1u) << "the chunks after a failed one are not attempted";
  // The default behaviour makes the firmware answer again, and the same driver must work without
  // being rebuilt.
  board.firmware.set_behaviour({});
  EXPECT_NO_THROW(driver->read(0x20000100, bytes, 8));
}

// Waits until the meter holds an event newer than `after`; the minute's
// bound only ends a test that fails, however busy the machine.
bool wait_for_event(PowerMeter& meter, int64_t after) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto events = meter.events();
    // Only the newest event is checked, which assumes events are appended in time order.
    if (!events.empty() && events.back().ts > after) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(UsbDriverOnBoard, PowerMeasurementThroughTheBoard) {
  board.soc.set_monitor_register(0xE1, '3', '3');
  board.soc.set_monitor_register(0x88, 0x40, 0x1F);
  board.soc.set_monitor_register(0xD1, 0x90, 0x01);
  // No meter exists before measurement is turned on, and turning it off while already off must not
  // create one.
  EXPECT_EQ(driver->power_meter(), nullptr);
  driver->toggle_power_measurement(false);
  EXPECT_EQ(driver->power_meter(), nullptr);

  driver->toggle_power_measurement(true);
  const auto meter = driver->power_meter();
  ASSERT_NE(meter, nullptr);
  // Turning measurement on while it is already on keeps the same meter object.
  driver->toggle_power_measurement(true);
  EXPECT_EQ(driver->power_meter(), meter) << "measurement already on";
  ASSERT_TRUE(wait_for_event(*meter, 0));
  EXPECT_EQ(meter->events().back().voltage, 10000000u);
  EXPECT_EQ(meter->events().back().current, 1000u);
  EXPECT_FLOAT_EQ(meter->floor(), 10000.0f);

  // Reads and writes of the caller interleave with the thread's.
  for (uint32_t i = 0; i < 20; ++i) {
    driver->write(0x20000000, &i, 4);
    uint32_t back = 0;
    driver->read(0x20000000, &back, 4);
    ASSERT_EQ(back, i);
  }

  // The change happens between `before` and `after`; samples taken while it
  // runs stay, however long a busy machine makes it, and the first one after
  // it comes no sooner than 141 ms after it. The floor restarts then, and
  // stays empty until that sample (which a busy machine may already have).
  const int64_t before = time_ms();
  driver->set_clock_mode(soc::ClockMode::Economy);
  const int64_t after = time_ms();
  const float floor = meter->floor();
  // Either the floor was reset to zero, or the latest sample already falls after the 141 ms gap.
  EXPECT_TRUE(floor == 0.0f || meter->events().back().ts > before + 141) << "the floor restarts at a clock change";
  EXPECT_EQ(driver->get_clock_mode(), soc::ClockMode::Economy);
  ASSERT_TRUE(wait_for_event(*meter, after));
  EXPECT_GT(meter->events().back().ts, before + 141) << "events of the next 141 ms are dropped";

  driver->toggle_power_measurement(false);
  EXPECT_EQ(driver->power_meter(), nullptr);
  // `meter` is still held here after the driver dropped it. Its events must stop growing once
  // measurement is off.
  const size_t kept = meter->events().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(meter->events().size(), kept) << "no sample after measurement is off";
  EXPECT_GT(kept, 0u) << "a caller holding the meter keeps its events";

  // Clock changes also work with measurement off.
  driver->set_clock_mode(soc::ClockMode::Performance);
  EXPECT_EQ(driver->get_clock_mode(), soc::ClockMode::Performance);
  // Destroying the driver while measuring stops the thread.
  driver->toggle_power_measurement(true);
  // Measurement is left running, so TearDown's reset destroys the driver while its thread is
  // active.
  ASSERT_TRUE(wait_for_event(*driver->power_meter(), 0));
}

TEST_F(UsbDriverOnBoard, MonitorSetUpFailureReachesTheCaller) {
  // With no monitor bus, set-up throws and must not leave a meter behind. After switching to I2C
  // and setting registers 0x02 and 0x01, the next toggle succeeds.
  board.soc.set_monitor_bus(test::FakeSoc::MonitorBus::None);
  EXPECT_THROW(driver->toggle_power_measurement(true), std::runtime_error);
  EXPECT_EQ(driver->power_meter(), nullptr) << "no half-made meter";
  // Measurement is still off, so the next toggle sets up again.
  board.soc.set_monitor_bus(test::FakeSoc::MonitorBus::I2C);
  board.soc.set_monitor_register(0x02, 0x00, 0x10);
  board.soc.set_monitor_register(0x01, 0x00, 0x10);
  driver->toggle_power_measurement(true);
  EXPECT_TRUE(wait_for_event(*driver->power_meter(), 0));
}

}  // namespace
}  // namespace lumeq
