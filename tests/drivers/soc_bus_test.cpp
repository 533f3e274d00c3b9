/*
 * Tests of the I2C and I3C drivers against FakeSoc, which logs each register access and holds a
 * monitor device at address 0x40 on whichever bus is selected. Each fixture brings its driver up
 * and then clears the log, so that counts and write lists in a test see only that test's accesses.
 * The I3C fixture moves the monitor to I3C and releases the driver before and after each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "drivers/i2c.h"
#include "drivers/i3c.h"
#include "fake_soc.h"

namespace lumeq {
namespace {

using test::FakeSoc;

// Register windows and offsets from the fake's bases, used only to filter the access log or to
// peek at one register.
constexpr uint32_t kI2cEnd = FakeSoc::kI2cBase + 0x100;
constexpr uint32_t kI2cData = FakeSoc::kI2cBase + 0x10;
constexpr uint32_t kI3cSlots = FakeSoc::kI3cBase + 0xB8;
constexpr uint32_t kI3cDeviceAddress = FakeSoc::kI3cBase + 0xD0;
constexpr uint32_t kI3cRx = FakeSoc::kI3cBase + 0x80;

class I2cBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(i2c::init(&soc), soc::IC_SUCCESS);
    soc.clear_log();
  }
  FakeSoc soc;
};

TEST_F(I2cBus, ReservedAddressesTouchNoRegister) {
  uint8_t bytes[2] = {};
  // 0x78 and 0x7F are in 7-bit range, 0x80 and 0xC0 are not; the driver must reject all four in
  // both directions before reading or writing any register in the window.
  for (uint8_t address : {0x78, 0x7F, 0x80, 0xC0}) {
    EXPECT_EQ(i2c::send(&soc, address, 0, bytes, 2), soc::IC_ERR_ADDRESS) << int(address);
    EXPECT_EQ(i2c::receive(&soc, address, 0, bytes, 2), soc::IC_ERR_ADDRESS) << int(address);
  }
  EXPECT_EQ(soc.accesses_between(FakeSoc::kI2cBase, kI2cEnd), 0u);
}

TEST_F(I2cBus, WritesAndReadsMonitorRegisters) {
  const uint8_t out[2] = {0x12, 0x34};
  EXPECT_EQ(i2c::send(&soc, 0x40, 0x05, out, 2), soc::IC_SUCCESS);
  // The monitor stores the two sent bytes at register 0x05, so the receive that follows reads back
  // what the send wrote.
  EXPECT_EQ(soc.monitor_register(0x05), (std::array<uint8_t, 2>{0x12, 0x34}));
  uint8_t in[2] = {};
  EXPECT_EQ(i2c::receive(&soc, 0x40, 0x05, in, 2), soc::IC_SUCCESS);
  EXPECT_EQ(in[0], 0x12);
  EXPECT_EQ(in[1], 0x34);
  // The bus is released after each transfer.
  EXPECT_EQ(soc.peek(FakeSoc::kI2cBase) & 0x80u, 0u);
}

TEST_F(I2cBus, DeviceFoundByAddressAcknowledge) {
  EXPECT_TRUE(i2c::device_found(&soc, 0x40));
  // Probing sends one word to the data register: 0x80, which equals 0x40 shifted left one bit.
  const auto writes = soc.writes_between(kI2cData, kI2cData + 4);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].second, 0x80u);
  EXPECT_FALSE(i2c::device_found(&soc, 0x41));
  // With the monitor on I3C, the same I2C probe finds nothing.
  soc.set_monitor_bus(FakeSoc::MonitorBus::I3C);
  EXPECT_FALSE(i2c::device_found(&soc, 0x40));
}

TEST_F(I2cBus, UnacknowledgedRegisterByteTriedFiveTimes) {
  soc.set_nack_register_byte(true);
  uint8_t in[2] = {};
  // On a refused register byte, receive starts the transfer five times in all, while send gives up
  // after one start.
  EXPECT_EQ(i2c::receive(&soc, 0x40, 0x02, in, 2), soc::IC_ERR_NACK);
  EXPECT_EQ(soc.i2c_starts(), 5u);
  soc.clear_log();
  EXPECT_EQ(i2c::send(&soc, 0x40, 0x02, in, 2), soc::IC_ERR_NACK);
  EXPECT_EQ(soc.i2c_starts(), 1u);
  // An absent device does not acknowledge its address either.
  EXPECT_EQ(i2c::send(&soc, 0x41, 0x02, in, 2), soc::IC_ERR_NACK);
}

TEST_F(I2cBus, HeldBusAndTimeouts) {
  // Bit 0x80 set by hand makes init, send and receive each report busy.
  soc.poke(FakeSoc::kI2cBase, 0x80);  // a transfer holds the bus
  uint8_t bytes[2] = {};
  EXPECT_EQ(i2c::init(&soc), soc::IC_ERR_BUSY);
  EXPECT_EQ(i2c::send(&soc, 0x40, 0, bytes, 2), soc::IC_ERR_BUSY);
  EXPECT_EQ(i2c::receive(&soc, 0x40, 0, bytes, 2), soc::IC_ERR_BUSY);
  soc.poke(FakeSoc::kI2cBase, 0);

  soc.set_i2c_hang(true);
  EXPECT_EQ(i2c::send(&soc, 0x40, 0, bytes, 2), soc::IC_ERR_TIMEOUT);
  soc.poke(FakeSoc::kI2cBase + 0x08, 0);
  soc.set_i2c_hang(true, true);
  // The second flag of set_i2c_hang turns the hang into a bus error.
  EXPECT_EQ(i2c::receive(&soc, 0x40, 0, bytes, 2), soc::IC_ERR_BUS);
  EXPECT_EQ(soc.peek(FakeSoc::kI2cBase + 0x08), 0x71u) << "the controller is set up again";
}

TEST_F(I2cBus, SetUpLostAndReleased) {
  EXPECT_FALSE(i2c::needs_init(&soc));
  // 0x51 differs from the 0x71 this register holds after set-up, and needs_init reports the
  // change.
  soc.poke(FakeSoc::kI2cBase + 0x08, 0x51);
  EXPECT_TRUE(i2c::needs_init(&soc));
  soc.clear_log();
  EXPECT_EQ(i2c::deinit(&soc), soc::IC_SUCCESS);
  // The whole list is compared, so deinit must write zero to exactly these six registers in this
  // order.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0xF000A004, 0}, {0xF000A008, 0}, {0xF000A014, 0}, {0xF000A00C, 0}, {0xF000A010, 0}, {0xF000A01C, 0}};
  EXPECT_EQ(soc.writes_between(FakeSoc::kI2cBase, kI2cEnd), expected);
  EXPECT_TRUE(i2c::needs_init(&soc));
}

class I3cBus : public ::testing::Test {
 protected:
  void SetUp() override {
    soc.set_monitor_bus(FakeSoc::MonitorBus::I3C);
    // Releasing first clears device slots left from before, so each test registers its devices
    // from nothing.
    ASSERT_EQ(i3c::deinit(&soc), soc::IC_SUCCESS);
    ASSERT_EQ(i3c::init(&soc), soc::IC_SUCCESS);
    soc.clear_log();
  }
  void TearDown() override { i3c::deinit(&soc); }
  FakeSoc soc;
};

TEST_F(I3cBus, WriteDataPushedAsLittleEndianWords) {
  const uint8_t bytes[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  // Three bytes fill the low three bytes of one word, lowest byte first, and the top byte stays
  // zero.
  EXPECT_EQ(i3c::send(&soc, 0x40, 0x10, bytes, 3), soc::IC_SUCCESS);
  EXPECT_EQ(soc.i3c_pushed_words(), std::vector<uint32_t>({0x00CCBBAA}));
  EXPECT_EQ(soc.monitor_register(0x10), (std::array<uint8_t, 2>{0xAA, 0xBB}));
  soc.clear_log();
  EXPECT_EQ(i3c::send(&soc, 0x40, 0x11, bytes, 6), soc::IC_SUCCESS);
  // Six bytes take two words; the second holds 0xEE and 0xFF with its upper half zero.
  EXPECT_EQ(soc.i3c_pushed_words(), std::vector<uint32_t>({0xDDCCBBAA, 0x0000FFEE}));
  soc.clear_log();
  // A zero length with a null buffer succeeds and pushes no word.
  EXPECT_EQ(i3c::send(&soc, 0x40, 0x12, nullptr, 0), soc::IC_SUCCESS);
  EXPECT_TRUE(soc.i3c_pushed_words().empty());
}

TEST_F(I3cBus, ReadUnpacksReceiveWords) {
  soc.set_monitor_register(0x02, 0x1F, 0x40);
  uint8_t bytes[5] = {};
  EXPECT_EQ(i3c::receive(&soc, 0x40, 0x02, bytes, 5), soc::IC_SUCCESS);
  // Bytes past the monitor's two come from the fake; five bytes need two reads of the receive
  // register, four bytes then one.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), std::vector<uint8_t>({0x1F, 0x40, 0xA2, 0xA3, 0xA4}));
  EXPECT_EQ(soc.accesses_between(kI3cRx, kI3cRx + 4), 2u);
}

TEST_F(I3cBus, ResponseErrorCodes) {
  struct Case {
    uint32_t error;
    soc::IC_ERROR result;
  };
  uint8_t bytes[2] = {};
  // Each response error code is checked for both directions.
  for (const Case& c : {Case{0, soc::IC_SUCCESS}, Case{9, soc::IC_SUCCESS}, Case{3, soc::IC_ERR_BUS}}) {
    soc.set_i3c_response_error(c.error);
    EXPECT_EQ(i3c::receive(&soc, 0x40, 0x02, bytes, 2), c.result) << c.error;
    EXPECT_EQ(i3c::send(&soc, 0x40, 0x02, bytes, 2), c.result) << c.error;
  }
  soc.set_i3c_response_error(0);
  EXPECT_EQ(i3c::receive(&soc, 0x41, 0x02, bytes, 2), soc::IC_ERR_BUS) << "no device answers";
  // The response of a stale command is not this command's.
  soc.add_stale_i3c_words(1, 0);
  EXPECT_EQ(i3c::receive(&soc, 0x40, 0x02, bytes, 2), soc::IC_ERR_COMMAND_ID);
}

TEST_F(I3cBus, DevicesRegisteredOnceUntilRelease) {
  uint8_t bytes[2] = {};
  ASSERT_EQ(i3c::receive(&soc, 0x40, 0x02, bytes, 2), soc::IC_SUCCESS);
  ASSERT_EQ(i3c::receive(&soc, 0x40, 0x02, bytes, 2), soc::IC_SUCCESS);
  // Two transfers to 0x40 write its device address only once.
  EXPECT_EQ(soc.writes_between(kI3cDeviceAddress, kI3cDeviceAddress + 4),
            (std::vector<std::pair<uint32_t, uint32_t>>{{kI3cDeviceAddress, 0x80}}));
  // Slot 1 is marked by bit 1 next to the fake's fixed 0xFE0000.
  EXPECT_EQ(soc.peek(kI3cSlots), 0xFE0000u | 1u << 1);
  EXPECT_EQ(i3c::i3c_slave_config(&soc, 0x40), soc::IC_SUCCESS) << "already registered";
  EXPECT_EQ(soc.writes_between(kI3cDeviceAddress, kI3cDeviceAddress + 4).size(), 1u);

  ASSERT_EQ(i3c::deinit(&soc), soc::IC_SUCCESS);
  EXPECT_EQ(soc.peek(kI3cSlots), 0xFE0000u);
  ASSERT_EQ(i3c::receive(&soc, 0x40, 0x02, bytes, 2), soc::IC_SUCCESS);
  EXPECT_EQ(soc.peek(kI3cSlots), 0xFE0000u | 1u << 1) << "slot 1 again";

  // Six more addresses fill the remaining slots, so 0x47 finds none free.
  for (unsigned address = 0x41; address < 0x47; ++address) EXPECT_EQ(i3c::i3c_slave_config(&soc, address), 0);
  EXPECT_EQ(i3c::i3c_slave_config(&soc, 0x47), soc::IC_ERR_ADDRESS) << "seven slots";
  EXPECT_EQ(i3c::i3c_slave_config(&soc, 200), soc::IC_ERR_ADDRESS);
}

TEST_F(I3cBus, InitEmptiesStaleFifos) {
  soc.add_stale_i3c_words(2, 3);
  testing::internal::CaptureStdout();
  EXPECT_EQ(i3c::init(&soc), soc::IC_SUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "WARNING: i3c reported cmdr fifo was not empty\nWARNING: i3c reported rx fifo was not empty\n");
  // Mask 5 checks bits 0 and 2 together; init has emptied both FIFOs, so the receive that follows
  // gets its own response.
  EXPECT_EQ(REG_READ(&soc, FakeSoc::kI3cBase + 0x34) & 5u, 5u) << "both FIFOs empty";
  uint8_t bytes[2] = {};
  EXPECT_EQ(i3c::receive(&soc, 0x40, 0x02, bytes, 2), soc::IC_SUCCESS);
}

}  // namespace
}  // namespace lumeq
