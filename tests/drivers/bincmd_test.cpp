/*
 * Tests the serial binary-command driver against a fake firmware on a fake sysfs tree. It covers
 * finding the board's tty, bringing the firmware to its console at init, the bytes of read and
 * write requests, and how bad or missing answers are reported. Each request starts with 0xAA and a
 * big-endian 32-bit frame length, followed by a little-endian command, sequence number, address
 * and length, 16 bytes in all, with write data after them. Failures come back as negative codes
 * with a printed message, and the port must still work for the next command.
 */
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstring>
#include <thread>
#include <vector>

#include "drivers/bincmd.h"
#include "usb_board_fixture.h"

namespace lumeq {
namespace {

using test::FakeFirmware;
using test::UsbBoard;
using Bytes = std::vector<uint8_t>;

// Copies four bytes at the offset into a word, for comparing the little-endian fields of a
// request.
uint32_t le32_at(const Bytes& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

TEST(SerialPort, FindsTheFirstBoardInDirectoryOrder) {
  UsbBoard board;
  // Only "bca1" entries that have a tty count as boards: 1-2 has another id and 1-3 has no tty
  // interface, which leaves the fixture's own 1-1 and 1-4.
  board.sysfs.add_device("1-2", "6001", "ttyUSB0", board.firmware.tty_path());
  board.sysfs.add_device("1-3", "bca1");  // no tty interface
  board.sysfs.add_device("1-4", "bca1", "ttyACM1", board.firmware.tty_path());

  std::string expected;
  DIR* dir = opendir(board.sysfs.sys_dir().c_str());
  // readdir does not sort its entries, so the expected port is whichever of 1-1 and 1-4 the
  // directory lists first.
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "1-1" || name == "1-4") {
      expected = name == "1-1" ? "ttyACM0" : "ttyACM1";
      break;
    }
  }
  closedir(dir);
  testing::internal::CaptureStdout();
  EXPECT_NE(SerialPort::port_open(board.sysfs.paths()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found lumeq board: " + expected + "\r\n");
}

TEST(SerialPort, NoBoardNoPort) {
  test::FakeSysfs sysfs;
  EXPECT_EQ(SerialPort::port_open(sysfs.paths()), nullptr) << "empty tree";
  sysfs.add_device("1-1", "6001", "ttyUSB0", "/dev/null");
  sysfs.add_device("1-2", "bca1");
  EXPECT_EQ(SerialPort::port_open(sysfs.paths()), nullptr) << "no board with a tty";
  EXPECT_EQ(SerialPort::port_open({"/nonexistent/", "/dev/"}), nullptr);
  sysfs.add_device("1-3", "bca1", "ttyACM9", "/nonexistent/tty");
  testing::internal::CaptureStdout();
  // The message about the missing device file is captured and dropped.
  EXPECT_EQ(SerialPort::port_open(sysfs.paths()), nullptr) << "device file missing";
  testing::internal::GetCapturedStdout();
}

TEST(BincmdInit, BringsTheFirmwareToItsConsole) {
  UsbBoard board;
  auto port = bincmd_init(board.sysfs.paths());
  ASSERT_NE(port, nullptr);
  // Init sends a frame header with length 0, followed by CR LF.
  EXPECT_EQ(board.firmware.received(), Bytes({0xAA, 0, 0, 0, 0, '\r', '\n'}));
  EXPECT_EQ(bincmd_bin(*port), 0);
  // 12 bytes is the 7 sent by init plus the 5 of "bin\n\r".
  ASSERT_TRUE(board.firmware.wait_received(12));
  const Bytes sent = board.firmware.received();
  EXPECT_EQ(Bytes(sent.begin() + 7, sent.end()), Bytes({'b', 'i', 'n', '\n', '\r'}));
  uint8_t word[4];
  EXPECT_EQ(bincmd_read(*port, 0, word, 4), 4) << "binary commands are answered";
}

TEST(BincmdInit, LeavesBinaryModeOfAFirmwareFoundInIt) {
  UsbBoard board(true);
  auto port = bincmd_init(board.sysfs.paths());
  ASSERT_NE(port, nullptr);
  // A firmware already in binary mode gets exactly one request, command 6 with address and length
  // 0, after which it has left binary mode.
  const auto requests = board.firmware.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].command, 6u);
  EXPECT_EQ(requests[0].address, 0u);
  EXPECT_EQ(requests[0].length, 0u);
  EXPECT_FALSE(board.firmware.binary_mode());
}

TEST(BincmdInit, SilentBoardCountsAsAtItsConsole) {
  UsbBoard board;
  FakeFirmware::Behaviour silent;
  silent.silent = true;
  board.firmware.set_behaviour(silent);
  // A board that never answers is treated as already at its console, so init still returns a port.
  EXPECT_NE(bincmd_init(board.sysfs.paths()), nullptr);
}

class Bincmd : public ::testing::Test {
 protected:
  void SetUp() override {
    port = board.open_binary();
    ASSERT_NE(port, nullptr);
  }

  UsbBoard board;
  std::unique_ptr<SerialPort> port;
};

TEST_F(Bincmd, ReadRequestBytesAndSequence) {
  board.soc.poke(0xF0000010, 0x12345678);
  uint8_t data[8] = {};
  ASSERT_EQ(bincmd_read(*port, 0xF0000010, data, 8), 8);
  ASSERT_EQ(bincmd_read(*port, 0xF0000010, data, 4), 4);
  EXPECT_EQ(le32_at(Bytes(data, data + 4), 0), 0x12345678u);

  const Bytes sent = board.firmware.received();
  // Each read request is 21 bytes on the wire, 5 of header and 16 of frame, so two reads make 42.
  ASSERT_EQ(sent.size(), 42u);
  // The frame length 0x10 is big-endian and read command 1 is little-endian; bytes 9 to 12 hold
  // the sequence number, which varies.
  EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 9), Bytes({0xAA, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00}));
  // Address 0xF0000010 and length 8, both little-endian.
  EXPECT_EQ(Bytes(sent.begin() + 13, sent.begin() + 21), Bytes({0x10, 0x00, 0x00, 0xF0, 0x08, 0x00, 0x00, 0x00}));
  EXPECT_EQ(le32_at(sent, 21 + 9), le32_at(sent, 9) + 1) << "each request carries the next sequence number";
  EXPECT_EQ(le32_at(sent, 21 + 17), 4u);
}

TEST_F(Bincmd, WriteFramesAndTheZeroAfterWholeKilobytes) {
  struct Case {
    unsigned len;
    size_t wire;
    uint32_t frame;
  };
  // The frame is 16 + len bytes and the wire adds a 5-byte header, so 4 bytes give 25 and 1023
  // give 1044; 1024 give 5 + 1040 = 1045 plus one zero byte sent after a whole number of
  // kilobytes, making 1046.
  for (const Case& c : {Case{1024, 1046, 1040}, Case{1023, 1044, 1039}, Case{4, 25, 20}}) {
    board.firmware.clear();
    Bytes data(c.len);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(bincmd_write(*port, 0x20000100, data.data(), c.len), c.len);
    ASSERT_TRUE(board.firmware.wait_received(c.wire));
    const Bytes sent = board.firmware.received();
    ASSERT_EQ(sent.size(), c.wire) << c.len;
    EXPECT_EQ(sent[0], 0xAA);
    EXPECT_EQ(uint32_t(sent[1]) << 24 | sent[2] << 16 | sent[3] << 8 | sent[4], c.frame);
    // Write is command 2, where a read is command 1.
    EXPECT_EQ(le32_at(sent, 5), 2u);
    EXPECT_EQ(le32_at(sent, 13), 0x20000100u);
    EXPECT_EQ(le32_at(sent, 17), c.len);
    EXPECT_EQ(Bytes(sent.begin() + 21, sent.begin() + 21 + c.len), data);
    if (c.len % 1024 == 0) EXPECT_EQ(sent.back(), 0x00);
    Bytes back(c.len);
    // The data is read back from the SoC model to show it landed at the requested address.
    board.soc.read(0x20000100, back.data(), c.len);
    EXPECT_EQ(back, data);
  }
}

TEST_F(Bincmd, AnswerFoundAfterConsoleNoise) {
  FakeFirmware::Behaviour noisy;
  // The stray 0xAA in the noise must not be taken as the start of the answer.
  noisy.noise = "lumeq> \r\nstray text\x01\xAA";
  board.firmware.set_behaviour(noisy);
  const uint8_t out[4] = {1, 2, 3, 4};
  ASSERT_EQ(bincmd_write(*port, 0x100, out, 4), 4);
  uint8_t in[4] = {};
  ASSERT_EQ(bincmd_read(*port, 0x100, in, 4), 4);
  EXPECT_EQ(Bytes(in, in + 4), Bytes(out, out + 4));
}

TEST_F(Bincmd, BadAnswersRefusedAndThePortRecovers) {
  struct Case {
    const char* what;
    FakeFirmware::Behaviour behaviour;
    int64_t result;
    std::string printed;
  };
  auto with = [](auto change) {
    FakeFirmware::Behaviour b;
    change(&b);
    return b;
  };
  // "expected" is the answer's declared frame length minus its header, normally 4; cutting the
  // frame by 20 makes it 4 - 20 = -16 in 64-bit unsigned, 18446744073709551600. Length mismatches
  // return -1, missing bytes -2 and no answer -3.
  const Case cases[] = {
      {"frame longer than the header says", with([](auto* b) { b->frame_skew = 4; }), -1,
       "error with data len: expected 8, got 4\n"},
      {"frame shorter than a header", with([](auto* b) { b->frame_skew = -20; }), -1,
       "error with data len: expected 18446744073709551600, got 4\n"},
      {"other length than requested", with([](auto* b) { b->frame_skew = 1, b->header_skew = 1; }), -1,
       "unexpected response size: expected 4 got 5\n"},
      {"data cut short", with([](auto* b) { b->missing_bytes = 3; }), -2, "error reading len (1)\r\n"},
      {"no answer", with([](auto* b) { b->answer = false; }), -3, "timeout waiting response\r\n"},
  };
  uint8_t data[4];
  board.soc.write(0x100, "\x11\x22\x33\x44", 4);
  for (const Case& c : cases) {
    board.firmware.set_behaviour(c.behaviour);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bincmd_read(*port, 0x100, data, 4), c.result) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.what;
    // Normal behaviour is restored after each bad answer, and a plain read must then succeed, so a
    // failed command must not leave bytes behind that would shift the next answer.
    board.firmware.set_behaviour({});
    ASSERT_EQ(bincmd_read(*port, 0x100, data, 4), 4) << "after: " << c.what;
    // Bytes 11 22 33 44 read little-endian give 0x44332211.
    EXPECT_EQ(le32_at(Bytes(data, data + 4), 0), 0x44332211u);
  }
}

// A port that takes only some of the bytes it is given.
class ShortWritePort : public SerialPort {
 public:
  // fail_at_call counts write calls from 1; on that call the port takes one byte fewer than it is
  // offered.
  explicit ShortWritePort(size_t fail_at_call) : fail_at_call_(fail_at_call) {}
  uint32_t read(uint8_t*, size_t) const override { return 0; }
  uint32_t write(const uint8_t*, size_t size) const override {
    return ++calls_ == fail_at_call_ ? static_cast<uint32_t>(size - 1) : static_cast<uint32_t>(size);
  }

 private:
  size_t fail_at_call_;
  // It is mutable because write is const but still counts its calls.
  mutable size_t calls_ = 0;
};

TEST(BincmdWrite, ShortWritesRefused) {
  const uint8_t data[8] = {};
  // Each message prints the bytes actually taken: 5 - 1 = 4 for the frame header, 16 - 1 = 15 for
  // the command header, and 8 - 1 = 7 for the data.
  const std::pair<size_t, std::string> cases[] = {{1, "Error writing header (4)\r\n"},
                                                  {2, "Error writing bincmd header (15)\r\n"},
                                                  {3, "Error writing data (7)\r\n"}};
  for (const auto& c : cases) {
    ShortWritePort port(c.first);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bincmd_write(port, 0, data, 8), -4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.second);
  }
  ShortWritePort port(1);
  testing::internal::CaptureStdout();
  // The first write of bincmd_bin is cut short, and it reports -4 like bincmd_write.
  EXPECT_EQ(bincmd_bin(port), -4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error switching to bin commands\r\n");
}

TEST_F(Bincmd, ThreadsShareThePortCommandByCommand) {
  for (uint32_t i = 0; i < 8; ++i) board.soc.poke(0x1000 + 4 * i, 0xC0DE0000 + i);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Four threads read eight distinct words in turn; if one thread's request or answer bytes mixed
  // with another's, a read would fail or return the wrong word.
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        uint32_t word = 0;
        const uint32_t i = (t + round) % 8;
        if (bincmd_read(*port, 0x1000 + 4 * i, reinterpret_cast<uint8_t*>(&word), 4) != 4 || word != 0xC0DE0000 + i) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace lumeq
