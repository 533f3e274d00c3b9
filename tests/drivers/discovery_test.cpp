// get_drivers() builds its list once per process, so each case runs it in a
// child process (list_drivers) with a controlled environment: the stand-in
// link libraries on the loader path and stand-in device files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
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
  make_device("xdma/card0/c2h0", 0x300000);
  make_device("xdma/card0/h2c0", 0x300000);
  make_device("xdma0_user", 0x200000);
  test::put_file_bytes(dir_.path("dev/xdma0_user"), 0x1F0000, {0x00, 0x00, 0x70, 0x46});  // the IP register
  auto env = spi_board("bca10309");
  env.erase("NO_PCI");
  env.insert({{"JLINK_EN", "1"}, {"JLINK_STANDIN_PROBE", "1"}, {"JLINK_STANDIN_MEMORY", "f0000010=2"}});
  const Outcome result = discover(env);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::string listed = result.out.substr(result.out.find("USB driver disabled\n") + 20);
  EXPECT_EQ(listed.substr(listed.find("SPI/")),
            "SPI/KX400 BC.A1.03.09\nPCIe/KX400/32MB/0 00.00.00.00\nPCIe/KX400/32MB/1 00.00.00.00\n"
            "PCIe/Quill_v0/0 00.00.00.00\nJlink/Quill_v2 BC.00.00.02\nfpga-Quill_v2 BC.00.00.02\n");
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

// With HW_DUMP set, a Kx400 on PCIe records its SPI flash set-up (it goes
// through the driver's own recorded transfers), the SPI-attached Kx400 only
// its host transfers (its set-up goes straight over SPI). The dump is
// written after the driver list is gone: the stand-in SPI library logs into
// the dump's file, so every call it logged, the closing of the channel at
// exit among them, came before the dump replaced the file.
TEST_F(Discovery, TheDumpHoldsTheFlashSetUpAndIsWrittenAfterTheSpiChannelCloses) {
  make_device("kx400_0");
  auto env = spi_board("bca10309");
  env.erase("NO_PCI");
  const std::string dump = dir_.path("dump.txt");
  env["HW_DUMP"] = dump;
  env["MPSSE_STANDIN_LOG"] = dump;
  const Outcome result = discover(env);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const std::string saving = "Saving hardware dump to " + dump + "\n";
  ASSERT_GE(result.out.size(), saving.size());
  EXPECT_EQ(result.out.substr(result.out.size() - saving.size()), saving);
  const std::string text = text_of(dump);
  EXPECT_EQ(text.find("SPI_"), std::string::npos) << text;
  EXPECT_NE(text.find("r fcc00000 bca10309"), std::string::npos) << text;
  std::string flash;  // the writes to the flash controller, in order
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("w fcf2", 0) == 0) flash += line + "\n";
  }
  EXPECT_EQ(flash,
            "w fcf20008 00000000\nw fcf20000 8080001f\nw fcf20010 00000001\nw fcf20014 00000004\n"
            "w fcf200f4 00105219\nw fcf200f8 00000000\nw fcf20100 000000eb\nw fcf20008 00000001\n");

  // The same run with a log of its own: the channel is closed at exit.
  env["MPSSE_STANDIN_LOG"] = dir_.path("mpsse.log");
  EXPECT_EQ(discover(env).status, 0);
  const std::string log = text_of(dir_.path("mpsse.log"));
  const std::string closing = "SPI_CloseChannel\nCleanup_libMPSSE\n";
  ASSERT_GE(log.size(), closing.size());
  EXPECT_EQ(log.substr(log.size() - closing.size()), closing);
}

// A faulty link (any error of its driver but an absent link) makes the call
// throw that error and leaves no list: the drivers made before it are
// destroyed, so the SPI channel is closed before the next call opens it
// again. The next call discovers again and lists every board present then;
// the list it returns stays the same through later get_drivers() and
// get_devices() calls, also those made while walking it.
TEST_F(Discovery, AFaultyLinkFailsTheCallAndTheNextCallStartsAgain) {
  struct Case {
    const char* fault;
    uint64_t chip1_size;                        // zero bytes: every transfer comes back short
    std::map<std::string, std::string> broken;  // knobs of the first call
    std::map<std::string, std::string> mended;  // RETRY_ knobs
    const char* error;
    const char* listed;
  };
  const std::string chip1 = dir_.path("dev/lumeq1");
  const std::string all = "SPI/KX400 BC.A1.03.09\nPCIe/Quill_v0/0 00.00.00.00\nPCIe/Quill_v0/1 00.00.00.00\n"
                          "PCIe/Quill_v0/2 00.00.00.00\n";
  const Case cases[] = {
      {"adapter", kChipSpace, {{"MPSSE_STANDIN_FAIL", "SPI_InitChannel:4"}}, {{"RETRY_MPSSE_STANDIN_FAIL", ""}},
       "Error while calling SPI_InitChannel: 4", all.c_str()},
      {"SPI board version", kChipSpace, {{"MPSSE_STANDIN_MEMORY", "fcc00000=bca10308"}},
       {{"RETRY_MPSSE_STANDIN_MEMORY", "fcc00000=bca10309"}},
       "Hardware version does not match expected KX400 version: BC.A1.003.008", all.c_str()},
      {"chip 1, mended", 0, {}, {{"RETRY_MEND_FILE", chip1}}, "unexpected transfer len: 0  expected: 4", all.c_str()},
      {"chip 1, gone", 0, {}, {{"RETRY_REMOVE_FILE", chip1}}, "unexpected transfer len: 0  expected: 4",
       "SPI/KX400 BC.A1.03.09\nPCIe/Quill_v0/0 00.00.00.00\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    make_device("lumeq0");
    make_device("lumeq1", c.chip1_size);
    make_device("lumeq2");
    auto env = spi_board("bca10309");
    env.erase("NO_PCI");
    env["MPSSE_STANDIN_LOG"] = dir_.path("mpsse.log");
    std::filesystem::remove(dir_.path("mpsse.log"));
    for (const auto& [name, value] : c.broken) env[name] = value;
    for (const auto& [name, value] : c.mended) env[name] = value;
    const Outcome result = discover(env, "again");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, std::string("USB driver disabled\nerror: ") + c.error + "\nUSB driver disabled\n" +
                              c.listed + "same list: yes\n");
    EXPECT_EQ(result.err, "");
    const std::string log = text_of(dir_.path("mpsse.log"));
    const size_t second_open = log.find("Init_libMPSSE", 1);
    ASSERT_NE(second_open, std::string::npos) << log;
    const std::string closing = "SPI_CloseChannel\nCleanup_libMPSSE\n";
    EXPECT_EQ(log.find(closing), second_open - closing.size()) << log;
  }
}

// A device file locked by another process is an absent chip: nothing is
// thrown, and it ends the scan of its chip kind.
TEST_F(Discovery, ABusyChipEndsTheScanOfItsKind) {
  make_device("lumeq0");
  make_device("lumeq1");
  test::ForeignLock busy(dir_.path("dev/lumeq0"));
  const Outcome result = discover({});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out.rfind("USB driver disabled\nERROR (file lock): ", 0), 0u) << result.out;
  EXPECT_EQ(result.out.find("PCIe/"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace lumeq
