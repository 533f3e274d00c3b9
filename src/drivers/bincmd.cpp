/*
 * Implements the firmware's binary command protocol over a serial port. exchange frames one
 * request and reads back the answer header. bincmd_read and bincmd_write wrap it and hold the
 * process-wide request lock across the whole command, so a read's data directly follows its own
 * header. bincmd_init probes whether the firmware is at its console or in binary mode, leaves
 * binary mode if needed, and then reads up to the console prompt.
 */
#include "drivers/bincmd.h"

#include <cstdio>
#include <cstring>

#include "model/child_safe.h"
#include "model/helpers.h"

namespace {

constexpr uint8_t kRequestStart = 0xAA;
constexpr uint8_t kAnswerStart = 0xAB;
// Every frame length counts this header: frame = 16 + data bytes.
constexpr uint32_t kHeaderBytes = 16;
constexpr uint32_t kZeroPadEvery = 1024;
constexpr int64_t kProbeDeadlineMs = 300;

enum Command : uint32_t { kRead = 1, kWrite = 2, kLeaveBinary = 6 };

enum Result : int64_t {
  kLengthMismatch = -1,
  kShortAnswer = -2,
  kNoAnswer = -3,
  kShortWrite = -4,
};

// The link's requests, one at a time. A process forked while a thread of
// its parent was in one starts its count afresh: that request was cut
// short in the middle, and the count is all the state there is.
struct Requests {
  uint32_t sequence = 1;  // incremented before every request: the first carries 2
};
lumeq::ChildSafe<Requests> requests;

struct protocol_request {
  uint32_t command;
  uint32_t sequence;
  uint32_t address;
  uint32_t length;
};

void put_le32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_le32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

uint32_t get_be32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
         static_cast<uint32_t>(in[2]) << 8 | static_cast<uint32_t>(in[3]);
}

// Sends one request and receives its answer header; the caller holds
// `held` and reads any answer data itself.
int64_t exchange(const lumeq::ChildSafe<Requests>::Locked& held, const SerialPort& port, uint32_t command,
                 uint32_t address, uint32_t length, const uint8_t* data, uint32_t data_len, protocol_request* answer) {
  // Incremented under the caller's lock, so concurrent commands never share a sequence number.
  const uint32_t sequence = ++held->sequence;
  const uint32_t frame = kHeaderBytes + data_len;
  // The frame length is big-endian after 0xAA. For example, a 4-byte write gives 20, sent as 00 00
  // 00 14.
  const uint8_t lead[5] = {kRequestStart, static_cast<uint8_t>(frame >> 24), static_cast<uint8_t>(frame >> 16),
                           static_cast<uint8_t>(frame >> 8), static_cast<uint8_t>(frame)};
  uint32_t n = port.write(lead, sizeof(lead));
  if (n != sizeof(lead)) {
    printf("Error writing header (%zd)\r\n", static_cast<ssize_t>(n));
    return kShortWrite;
  }
  // The same buffer later receives the answer header.
  uint8_t header[kHeaderBytes];
  put_le32(header, command);
  put_le32(header + 4, sequence);
  put_le32(header + 8, address);
  put_le32(header + 12, length);
  n = port.write(header, sizeof(header));
  if (n != sizeof(header)) {
    printf("Error writing bincmd header (%zd)\r\n", static_cast<ssize_t>(n));
    return kShortWrite;
  }
  if (data != nullptr) {
    n = port.write(data, data_len);
    if (n != data_len) {
      printf("Error writing data (%zd)\r\n", static_cast<ssize_t>(n));
      return kShortWrite;
    }
    // Zero-length data also takes this path, since 0 is a multiple of 1024. The pad byte is not
    // counted in the frame length, and its write result is not checked.
    if (data_len % kZeroPadEvery == 0) {
      const uint8_t pad = 0;
      port.write(&pad, 1);
    }
  }
  uint8_t byte = 0;
  // Echoes and noise before the answer start are skipped; any read that returns nothing ends the
  // exchange.
  do {
    if (port.read(&byte, 1) != 1) {
      puts("timeout waiting response\r");
      return kNoAnswer;
    }
  } while (byte != kAnswerStart);
  uint8_t lead_in[4];
  n = port.read(lead_in, sizeof(lead_in));
  if (n != sizeof(lead_in)) {
    printf("error reading len (%zd)\r\n", static_cast<ssize_t>(n));
    return kShortAnswer;
  }
  n = port.read(header, sizeof(header));
  if (n != sizeof(header)) {
    printf("error reading len (%zd)\r\n", static_cast<ssize_t>(n));
    return kShortAnswer;
  }
  *answer = {get_le32(header), get_le32(header + 4), get_le32(header + 8), get_le32(header + 12)};
  // The answer's frame length is big-endian, while its header fields are little-endian.
  const uint64_t frame_in = get_be32(lead_in);
  // A frame shorter than its header never matches.
  if (frame_in - kHeaderBytes != answer->length) {
    printf("error with data len: expected %zu, got %u\n", static_cast<size_t>(frame_in - kHeaderBytes),
           answer->length);
    return kLengthMismatch;
  }
  // Any answer data is still unread on the port; the caller reads it under the same lock.
  return 0;
}

}  // namespace

int64_t bincmd_read(const SerialPort& port, unsigned address, uint8_t* data, unsigned len) {
  // Held until the data has been read, so another thread's request cannot come between the header
  // and the data.
  const auto held = requests.lock();
  protocol_request answer{};
  const int64_t result = exchange(held, port, kRead, address, len, nullptr, 0, &answer);
  if (result < 0) return result;
  // Checked before the data is read, so `data` receives exactly len bytes or nothing.
  if (answer.length != len) {
    printf("unexpected response size: expected %u got %u\n", len, answer.length);
    return kLengthMismatch;
  }
  const uint32_t n = port.read(data, len);
  if (n != len) {
    printf("error reading len (%zd)\r\n", static_cast<ssize_t>(n));
    return kShortAnswer;
  }
  return len;
}

int64_t bincmd_write(const SerialPort& port, unsigned address, const uint8_t* data, unsigned len) {
  const auto held = requests.lock();
  // A non-null placeholder for a zero-length write: exchange then sends no data, only the pad
  // byte.
  static const uint8_t kNoData = 0;
  if (data == nullptr && len != 0) {
    printf("Error writing data (%zd)\r\n", static_cast<ssize_t>(0));
    return kShortWrite;
  }
  protocol_request answer{};
  // A write's answer carries no data, so only its header is checked.
  const int64_t result = exchange(held, port, kWrite, address, len, data != nullptr ? data : &kNoData, len, &answer);
  return result < 0 ? result : len;
}

int bincmd_bin(const SerialPort& port) {
  static const uint8_t kSwitch[] = {'b', 'i', 'n', '\n', '\r'};
  if (port.write(kSwitch, sizeof(kSwitch)) != sizeof(kSwitch)) {
    puts("Error switching to bin commands\r");
    return kShortWrite;
  }
  puts("Switched to bin commands\r");
  return 0;
}

std::unique_ptr<SerialPort> bincmd_init() {
  return bincmd_init(lumeq::UsbPaths());
}

std::unique_ptr<SerialPort> bincmd_init(const lumeq::UsbPaths& paths) {
  std::unique_ptr<SerialPort> port = SerialPort::port_open(paths);
  if (!port) return nullptr;
  // The request start byte with a zero frame length.
  static const uint8_t kProbe[] = {kRequestStart, 0, 0, 0, 0};
  if (port->write(kProbe, sizeof(kProbe)) != sizeof(kProbe)) return nullptr;

  // The console echoes 0xAA; a board in binary mode starts an answer, 0xAB.
  const int64_t deadline = time_ms() + kProbeDeadlineMs;
  uint8_t byte = 0;
  for (bool first = true;; first = false) {
    // A silent board counts as being at its console.
    if (port->read(&byte, 1) != 1 && first) byte = kRequestStart;
    // Checked after every read. If the first read returns nothing, the byte becomes 0xAA and the
    // loop ends at once; a board that sends only other bytes makes it give up after 300 ms.
    if (time_ms() > deadline) return nullptr;
    if (byte == kRequestStart || byte == kAnswerStart) break;
  }
  if (byte == kAnswerStart) {
    const auto held = requests.lock();
    protocol_request answer{};
    // The result is ignored; the prompt is awaited next in either case.
    exchange(held, *port, kLeaveBinary, 0, 0, nullptr, 0, &answer);
  }

  static const uint8_t kNewLine[] = {'\r', '\n'};
  // The newline makes the console print its prompt.
  if (port->write(kNewLine, sizeof(kNewLine)) != sizeof(kNewLine)) return nullptr;
  // Up to the prompt "lumeq> ": the six bytes before the newest are "lumeq>".
  char last[7] = {};
  // Stops at the prompt or at the first read that returns nothing; the port is returned either
  // way.
  while (port->read(&byte, 1) == 1) {
    std::memmove(last, last + 1, sizeof(last) - 1);
    last[sizeof(last) - 1] = static_cast<char>(byte);
    if (std::memcmp(last, "lumeq>", 6) == 0) break;
  }
  return port;
}
