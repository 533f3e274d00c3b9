/*
 * Tests JlinkDriver against a library loaded as jlinkarm that logs each call and is steered by
 * environment variables. The fixture enables the driver with JLINK_EN, reports a probe, and seeds
 * chip memory. constructed_output turns a construction into a single string of its stdout plus a
 * marker for DriverNotAvailable, so the tests can compare both the messages and the calls logged,
 * for success, for each failing step, and for transfers.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "device/hardware_device.h"
#include "device_files.h"
#include "drivers/jlink_driver.h"
#include "standin_library.h"

namespace lumeq {
namespace {

using test::ScopedEnv;

// A probe on a Quill v2 SoC: revision 2 at 0xF0000010, version word at the
// top-level block.
class Jlink : public testing::Test {
 protected:
  // Each test gets its own library instance, whose log records the probe calls.
  test::StandinLibrary jlink{"jlinkarm"};
  ScopedEnv enabled{"JLINK_EN", "1"};
  ScopedEnv probe{"JLINK_STANDIN_PROBE", "1"};
  ScopedEnv memory{"JLINK_STANDIN_MEMORY", "f0000010=2,fcc00000=bc000002"};
};

// The driver is destroyed before stdout is collected, so the output includes any messages printed
// at destruction.
std::string constructed_output(const char* library) {
  testing::internal::CaptureStdout();
  try {
    JlinkDriver driver(library);
  } catch (const DriverNotAvailable&) {
    return testing::internal::GetCapturedStdout() + "[not available]";
  }
  return testing::internal::GetCapturedStdout();
}

TEST_F(Jlink, DisabledWithoutJlinkEnLoadsNothing) {
  // Removing the variable inside the test switches the driver off for this test only.
  unsetenv("JLINK_EN");
  // An empty log shows the library was never called.
  EXPECT_EQ(constructed_output(jlink.path()), "[not available]");
  EXPECT_EQ(jlink.log(), "");
}

TEST_F(Jlink, ConnectsHaltsAndSwitchesTheWatchdogOff) {
  testing::internal::CaptureStdout();
  JlinkDriver driver(jlink.path());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "JLINK opened\nSuccesfully connected to device 'Stand-in Cortex-M4'\n");
  EXPECT_STREQ(driver.desc(), "Jlink/Quill_v2");
  const std::string log = jlink.log();
  // Only the construction sequence before the first memory read is compared: the core is halted
  // before the two WriteMem calls.
  EXPECT_EQ(log.substr(0, log.find("ReadMem")),
            "Open\nConfigJTAG -1 -1\nExecCommand device=CORTEX-M4\nTIF_Select 0\nSetSpeed 12000\nConnect\n"
            "GetDeviceInfo 0\nIsHalted\nHalt\nWriteMem 0xe8012c00 4 0x1acce551\nWriteMem 0xe8012008 4 0x0\n");
  // The word at 0xfcc00000 yields these version bytes.
  EXPECT_EQ(read_hw_version(driver), (HwVersion{0xBC, 0x00, 0x00, 0x02}));
}

TEST_F(Jlink, AnAlreadyHaltedCoreIsNotHaltedAgain) {
  ScopedEnv halted("JLINK_STANDIN_HALTED", "1");
  JlinkDriver driver(jlink.path());
  // The search for "Halt\n" cannot match "IsHalted\n", so it detects only a Halt call.
  EXPECT_EQ(jlink.log().find("Halt\n"), std::string::npos);
}

TEST_F(Jlink, AbsentOrUnusableProbesAreNotAvailable) {
  struct Case {
    const char* knob;
    const char* value;
    const char* output;
    bool closed;
  };
  // Each case makes a different step fail, and the expected output stops at that step's message.
  const Case cases[] = {
      {"JLINK_STANDIN_PROBE", nullptr, "[not available]", true},
      {"JLINK_STANDIN_FAIL", "ExecCommand:1", "JLINK opened\n[not available]", true},
      {"JLINK_STANDIN_FAIL", "Connect:-3", "JLINK opened\nUnable to connect to JLink: error #-3\n[not available]",
       true},
      {"JLINK_STANDIN_FAIL", "GetDeviceInfo:-1", "JLINK opened\nFailed to retrieve device infos\n[not available]",
       true},
      {"JLINK_STANDIN_FAIL", "Halt:1",
       "JLINK opened\nSuccesfully connected to device 'Stand-in Cortex-M4'\nFailed to halt M4 core\n"
       "[not available]",
       true},
  };
  for (const Case& c : cases) {
    jlink.reset();
    std::string output;
    // A null value means the knob is removed. It is set back to "1" so that later cases see a
    // probe again.
    if (c.value == nullptr) {
      unsetenv(c.knob);
      output = constructed_output(jlink.path());
      setenv(c.knob, "1", 1);
    } else {
      ScopedEnv knob(c.knob, c.value);
      output = constructed_output(jlink.path());
    }
    EXPECT_EQ(output, c.output);
    const std::string log = jlink.log();
    // Whichever step fails, the last logged call is Close: "Close\n" is 6 characters.
    EXPECT_EQ(log.substr(log.size() - 6), "Close\n") << log;
  }
  // A missing library and a library lacking an entry point are both just "not available", and the
  // second one's log shows it was never called.
  EXPECT_EQ(constructed_output(LUMEQ_STANDIN_DIR "/no-such-libjlinkarm.so"), "[not available]");
  test::StandinLibrary partial("jlinkarm", LUMEQ_STANDIN_PARTIAL_DIR);
  EXPECT_EQ(constructed_output(partial.path()), "[not available]");
  EXPECT_EQ(partial.log(), "");
}

TEST_F(Jlink, TransfersAreOneProbeCallAndFailuresLeaveTheDriverUsable) {
  JlinkDriver driver(jlink.path());
  jlink.reset();
  uint8_t bytes[8] = {};
  driver.read(0xF0000010, bytes, 8);
  // An 8-byte read is a single ReadMem call.
  EXPECT_EQ(jlink.log(), "ReadMem 0xf0000010 8\n");

  // Reads from the first address and writes to the second address fail.
  ScopedEnv bad_read("JLINK_STANDIN_BAD_READ", "0xfcc00040");
  ScopedEnv bad_write("JLINK_STANDIN_BAD_WRITE", "0xfcc00044");
  try {
    driver.read(0xFCC00040, bytes, 4);
    ADD_FAILURE() << "read did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unable to read at address 0xfcc00040");
  }
  try {
    driver.write(0xFCC00044, bytes, 4);
    ADD_FAILURE() << "write did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unable to write at address 0xfcc00044");
  }
  const uint32_t value = 0x5A5A5A5A;
  // After both failures, the same driver still writes and reads back a word.
  driver.write(0xFCC00048, &value, 4);
  uint32_t back = 0;
  driver.read(0xFCC00048, &back, 4);
  EXPECT_EQ(back, value);
}

}  // namespace
}  // namespace lumeq
