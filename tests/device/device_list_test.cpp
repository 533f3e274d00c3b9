#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "device/host_device.h"
#include "device/loader_fixture.h"
#include "drivers/driver_list.h"
#include "device/sim/simulated_board.h"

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

// Boards of version BC.00.00.02 run a probe job through the HRC before they
// are listed; one whose probe fails is taken afresh (its version read again)
// and listed all the same.
TEST(DeviceList, BoardWhoseHrcProbeFailsIsTakenAfresh) {
  for (const bool probe_fails : {false, true}) {
    SCOPED_TRACE(probe_fails ? "probe fails" : "probe runs");
    SimulatedBoard quill(board(Quill_v2, "Quill_v2 board"));
    size_t hrc_jobs = 0;
    quill.on_input_descriptor([&](BoardModel& b, bool hrc, const std::vector<uint32_t>& desc) {
      hrc_jobs += hrc ? 1 : 0;
      if (probe_fails) throw std::runtime_error("no answer from the HRC");
      b.poke(hrc ? desc[7] : desc[3], 0);  // an empty output
    });
    ::testing::internal::CaptureStdout();
    const auto devices = populate_devices({&quill});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->version(), Quill_v2);
    EXPECT_EQ(hrc_jobs, 1u);
    size_t version_reads = 0;
    for (const auto& access : quill.accesses()) {
      version_reads += access.kind == 'r' && access.address == quill.top_level_reg() ? 1 : 0;
    }
    EXPECT_EQ(version_reads, probe_fails ? 2u : 1u);  // once for each device made on the board
  }
}

// The process-wide lists are made once; this host has no board link, and no
// simulated board can be slipped into them.
TEST(DeviceList, ProcessWideListsAreMadeOnce) {
  ::testing::internal::CaptureStdout();
  const auto& drivers = get_drivers();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(&get_drivers(), &drivers);
  for (const auto& driver : drivers) EXPECT_EQ(dynamic_cast<SimulatedBoard*>(driver.get()), nullptr);
  const auto& devices = get_devices();
  EXPECT_EQ(&get_devices(), &devices);
  EXPECT_EQ(devices.size(), drivers.size());
}

}  // namespace
}  // namespace lumeq
