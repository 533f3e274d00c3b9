// get_drivers() builds its list once per process, so each case runs it in a
// child process (list_drivers) with a controlled environment: the stand-in
// link libraries on the loader path and stand-in device files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "device_files.h"

namespace lumeq {
namespace {

using test::TempDir;

constexpr uint64_t kChipSpace = 0x100000000ull;

struct Outcome {
  std::string out;
  std::string err;
  int status;
};

std::string text_of(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Discovery : public testing::Test {
 protected:
  // A child with NO_USB, the stand-ins (no adapter, no probe by default)
  // and no device file unless the test makes one.
  Outcome discover(std::map<std::string, std::string> env, const char* argument = "") {
    env.emplace("NO_USB", "1");
    env.emplace("LD_LIBRARY_PATH", LUMEQ_STANDIN_DIR);
    env.emplace("STANDIN_DEV_DIR", dir_.path("dev"));
    env.emplace("ASAN_OPTIONS", "detect_leaks=0");
    std::string command = "env -i";
    for (const auto& [name, value] : env) command += " " + name + "='" + value + "'";
    command += std::string(" ") + LUMEQ_LIST_DRIVERS + " " + argument + " >" + dir_.path("out") + " 2>" +
               dir_.path("err");
    const int status = std::system(command.c_str());
    return {text_of(dir_.path("out")), text_of(dir_.path("err")), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }
  void make_device(const std::string& name, uint64_t size = kChipSpace) { dir_.make_file("dev/" + name, size); }

  // An FTDI adapter whose chip reports `version` (hexadecimal word).
  static std::map<std::string, std::string> spi_board(const std::string& version) {
    return {{"NO_PCI", "1"}, {"MPSSE_STANDIN_CHANNELS", "2"}, {"MPSSE_STANDIN_MEMORY", "fcc00000=" + version}};
  }

  TempDir dir_;
};

TEST_F(Discovery, NothingPresentGivesAnEmptyListAndTheDisabledMessages) {
  dir_.make_file("dev/.keep", 0);
  const Outcome result = discover({{"NO_PCI", "1"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "USB driver disabled\nPCIe driver disabled\nPCIe driver disabled\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(Discovery, LinksComeInKindOrderAndEachPcieScanStopsAtTheFirstMissingChip) {
  make_device("kx400_0");
  make_device("kx400_1");
  make_device("kx400_3");
  make_device("lumeq0");
  auto env = spi_board("bca10309");
  env.erase("NO_PCI");
  env.insert({{"JLINK_EN", "1"}, {"JLINK_STANDIN_PROBE", "1"}, {"JLINK_STANDIN_MEMORY", "f0000010=2"}});
  const Outcome result = discover(env, "again");
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::string listed = result.out.substr(result.out.find("USB driver disabled\n") + 20);
  EXPECT_EQ(listed.substr(listed.find("SPI/")),
            "SPI/KX400 BC.A1.03.09\nPCIe/KX400/32MB/0 00.00.00.00\nPCIe/KX400/32MB/1 00.00.00.00\n"
            "PCIe/Quill_v0/0 00.00.00.00\nJlink/Quill_v2 BC.00.00.02\nsame list: yes\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(Discovery, AnAbsentOrUnloadableSpiLinkIsSkippedSilently) {
  dir_.make_file("dev/.keep", 0);
  auto one_channel = spi_board("bca10309");
  one_channel["MPSSE_STANDIN_CHANNELS"] = "1";
  auto partial_library = spi_board("bca10309");
  partial_library["LD_LIBRARY_PATH"] = LUMEQ_STANDIN_PARTIAL_DIR;
  for (const auto& env : {one_channel, partial_library}) {
    const Outcome result = discover(env);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "USB driver disabled\nPCIe driver disabled\nPCIe driver disabled\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(Discovery, AWrongSpiBoardVersionFailsEveryScan) {
  auto env = spi_board("bca10308");
  env["MPSSE_STANDIN_LOG"] = dir_.path("mpsse.log");
  const Outcome result = discover(env, "again");
  EXPECT_EQ(result.status, 1);
  const std::string error = "error: Hardware version does not match expected KX400 version: BC.A1.003.008\n";
  EXPECT_EQ(result.out, "USB driver disabled\n" + error + "USB driver disabled\n" + error);
  const std::string log = text_of(dir_.path("mpsse.log"));
  // The second call scanned again, and each failed scan closed the channel.
  EXPECT_EQ(log.find("Init_libMPSSE"), 0u);
  EXPECT_NE(log.find("Init_libMPSSE", 1), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 34), "SPI_CloseChannel\nCleanup_libMPSSE\n");
}

// A broken link is reported on stderr and skipped; the boards after it are
// still listed.
TEST_F(Discovery, AFaultyLinkDoesNotHideTheOthers) {
  make_device("lumeq0", 0);
  make_device("lumeq1");
  auto env = spi_board("bca10309");
  env.erase("NO_PCI");
  env["MPSSE_STANDIN_FAIL"] = "SPI_InitChannel:4";
  const Outcome result = discover(env);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "USB driver disabled\nPCIe/Quill_v0/1 00.00.00.00\n");
  EXPECT_EQ(result.err,
            "lumeq: skipping the faulty link FTDI SPI: Error while calling SPI_InitChannel: 4\n"
            "lumeq: skipping the faulty link PCIe Kx200 chip 0: unexpected transfer len: 0  expected: 4\n");
}

// A list from which a faulty link was skipped is not kept: the next call
// scans again, keeping the drivers it has; a list without a skip is kept.
TEST_F(Discovery, ALinkSkippedAsFaultyIsTriedAgainByTheNextCall) {
  make_device("lumeq0", 0);
  make_device("lumeq1");
  const std::string mend = "mend " + dir_.path("dev/lumeq0");
  const Outcome result = discover({}, mend.c_str());
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out,
            "USB driver disabled\nPCIe/Quill_v0/1 00.00.00.00\n"
            "next call:\nUSB driver disabled\nPCIe/Quill_v0/0 00.00.00.00\nPCIe/Quill_v0/1 00.00.00.00\n"
            "same list: yes, drivers kept: 1 of 1\n"
            "next call:\nPCIe/Quill_v0/0 00.00.00.00\nPCIe/Quill_v0/1 00.00.00.00\n"
            "same list: yes, drivers kept: 1 of 1\n");
  EXPECT_EQ(result.err, "lumeq: skipping the faulty link PCIe Kx200 chip 0: unexpected transfer len: 0  expected: 4\n");
}

}  // namespace
}  // namespace lumeq
