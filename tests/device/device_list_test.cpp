#include <gtest/gtest.h>

#include "device/host_device.h"
#include "device/loader_fixture.h"
#include "drivers/driver_list.h"
#include "drivers/simulated_board.h"

namespace lumeq {
namespace {

SimulatedBoard::Options board(HwVersion version, const char* desc = "Simulated board") {
  return device_test::DeviceFixture::options(version, desc);
}

TEST(DeviceList, NoDriverNoDevice) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(populate_devices(std::vector<HardwareDriver*>{}).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(DeviceList, RefusedBoardIsSkippedWithItsMessage) {
  SimulatedBoard first(board(HwVersion{}, "Quill_v1 USB"));
  SimulatedBoard second(board(Proto_v2));
  SimulatedBoard third(board(Wisp_FPGA));
  ::testing::internal::CaptureStdout();
  const auto devices = populate_devices({&first, &second, &third});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Quill_v1 is not supported on this version. Please install lumeq 2.0.5 instead.\n");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->hardware()->driver(), &second);
  EXPECT_EQ(devices[0]->version(), Proto_v2);
  EXPECT_EQ(devices[0]->mesh().version, IpVersion::v2);
  EXPECT_EQ(devices[1]->mesh().version, IpVersion::wisp);
  EXPECT_STREQ(devices[1]->desc(), "Simulated board");
}

TEST(DeviceList, BoardWithoutMeshIsSkipped) {
  SimulatedBoard::Options options = board(Proto_v2);
  options.mesh = SimulatedBoard::MeshRegisters();  // no SRAM reported
  SimulatedBoard bare(options);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(populate_devices({&bare}).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "The mesh has no SRAM.\n");
}

// The process-wide lists: a simulated board plugged in place of a link, and
// a link that is absent.
TEST(DeviceList, ProcessWideListOverPluggedLinks) {
  plug_simulated_link([] { return std::make_unique<SimulatedBoard>(board(Proto_v2, "Plugged board")); });
  plug_simulated_link([]() -> std::unique_ptr<HardwareDriver> { throw DriverNotAvailable(); });
  const auto& drivers = get_drivers();
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(&get_drivers(), &drivers);

  const auto& devices = get_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(&get_devices(), &devices);
  EXPECT_STREQ(devices[0]->desc(), "Plugged board");
  EXPECT_EQ(devices[0]->hardware()->driver(), drivers[0].get());
  EXPECT_EQ(devices[0]->mesh().nps.size(), 12u);
  EXPECT_EQ(devices[0]->mesh().skip_dmas.size(), 1u);
}

}  // namespace
}  // namespace lumeq
