/*
 * Plays a board's firmware behind a pseudo-terminal. The constructor opens the master side and
 * starts a thread running serve(), which polls the master, logs every byte under mutex_ and feeds
 * pending_ to process(). In console mode bytes are echoed and each line is answered with a prompt
 * until a "bin" line arrives. In binary mode each request frame is parsed, recorded, served from
 * the BlockDevice and answered, shaped by the Behaviour snapshot taken for that batch. Tests read
 * received() and requests() from their own thread, while pending_ and line_ belong to the serving
 * thread alone.
 */
#include "fake_firmware.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace lumeq {
namespace test {

namespace {

constexpr uint8_t kRequestStart = 0xAA;
constexpr uint8_t kAnswerStart = 0xAB;
constexpr size_t kHeaderBytes = 16;
constexpr int kPollMs = 10;

// Little-endian word; the top byte is widened to unsigned before its shift so it cannot land in
// the sign bit of an int.
uint32_t le32(const uint8_t* in) {
  return in[0] | in[1] << 8 | in[2] << 16 | static_cast<uint32_t>(in[3]) << 24;
}

void put_be32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

void put_le32(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

FakeFirmware::FakeFirmware(BlockDevice& backend, bool binary_mode) : backend_(backend), binary_(binary_mode) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  char name[128];
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof(name)) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  tty_path_ = name;
  // Kept open so that the master never sees a hang-up while no host is attached.
  slave_ = open(name, O_RDWR | O_NOCTTY);
  // Non-blocking master: send() waits out a full terminal through poll instead of blocking in
  // write, so it can still notice stop_.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Started last, once every field that serve() uses is set.
  thread_ = std::thread([this] { serve(); });
}

FakeFirmware::~FakeFirmware() {
  // serve() and send() wake at least every kPollMs to check stop_, so join returns promptly. The
  // descriptors close only after the thread that uses them has ended.
  stop_ = true;
  thread_.join();
  close(slave_);
  close(master_);
}

void FakeFirmware::set_behaviour(const Behaviour& behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_ = behaviour;
}

std::vector<uint8_t> FakeFirmware::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool FakeFirmware::wait_received(size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return received_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return received_.size() >= count; });
}

std::vector<FakeFirmware::Request> FakeFirmware::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// pending_ and line_ are left alone, so a half-received frame or line stays buffered.
void FakeFirmware::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
  requests_.clear();
}

void FakeFirmware::serve() {
  uint8_t buffer[4096];
  while (!stop_) {
    pollfd request{master_, POLLIN, 0};
    // The timeout bounds how long a stop request waits; timeouts and failed reads just loop.
    if (poll(&request, 1, kPollMs) <= 0) continue;
    const ssize_t n = ::read(master_, buffer, sizeof(buffer));
    if (n <= 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.insert(received_.end(), buffer, buffer + n);
    }
    received_changed_.notify_all();
    pending_.insert(pending_.end(), buffer, buffer + n);
    process();
  }
}

void FakeFirmware::process() {
  Behaviour behaviour;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // One snapshot per batch: a behaviour set while a batch is being handled applies from the next
    // read.
    behaviour = behaviour_;
  }
  while (!pending_.empty()) {
    if (binary_) {
      // binary_ is read on every pass, because a "bin" line or a command 6 switches the mode part
      // way through a batch; an incomplete frame stays in pending_ until more bytes come.
      if (!process_frame(behaviour)) return;
    } else {
      const uint8_t byte = pending_.front();
      pending_.erase(pending_.begin());
      console_byte(byte, behaviour);
    }
  }
}

void FakeFirmware::console_byte(uint8_t byte, const Behaviour& behaviour) {
  // Silent firmware neither echoes nor collects the line.
  if (behaviour.silent) return;
  send({byte});  // echo
  if (byte != '\r' && byte != '\n') {
    line_.push_back(static_cast<char>(byte));
    return;
  }
  // A CR LF pair ends two lines, the second empty, so it draws two prompts. After "bin" the LF
  // goes to the frame parser, which drops it while looking for a start byte.
  if (line_ == "bin") {
    binary_ = true;
  } else {
    const std::string prompt = "\r\nlumeq> ";
    send(std::vector<uint8_t>(prompt.begin(), prompt.end()));
  }
  line_.clear();
}

// Consumes one complete frame; false while the frame is incomplete.
bool FakeFirmware::process_frame(const Behaviour& behaviour) {
  size_t start = 0;
  while (start < pending_.size() && pending_[start] != kRequestStart) ++start;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(start));
  if (pending_.size() < 5) return false;
  // Big-endian frame length, counting the 16-byte header and the data. Example: AA 00 00 00 14
  // announces 20 bytes, a header and 4 bytes of data.
  const uint32_t frame = static_cast<uint32_t>(pending_[1]) << 24 | pending_[2] << 16 | pending_[3] << 8 | pending_[4];
  if (frame < kHeaderBytes) {  // not a command: an empty answer
    pending_.erase(pending_.begin(), pending_.begin() + 5);
    answer(behaviour, Request{0, 0, 0, 0, 0}, {});
    return true;
  }
  if (pending_.size() < 5 + static_cast<size_t>(frame)) return false;
  const uint8_t* header = pending_.data() + 5;
  // The header words are little-endian: command, sequence, address, length.
  Request request{le32(header), le32(header + 4), le32(header + 8), le32(header + 12), frame - kHeaderBytes};
  std::vector<uint8_t> data(header + kHeaderBytes, header + frame);
  pending_.erase(pending_.begin(), pending_.begin() + 5 + frame);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  std::vector<uint8_t> answer_data;
  try {
    // Command 1 reads `length` bytes and command 2 writes the frame's data; any other command only
    // gets an answer.
    if (request.command == 1) {
      answer_data.resize(request.length);
      backend_.read(request.address, answer_data.data(), answer_data.size());
    } else if (request.command == 2 && !data.empty()) {
      backend_.write(request.address, data.data(), data.size());
    }
  } catch (const std::exception&) {
    return true;  // the chip did not answer: neither does the firmware
  }
  answer(behaviour, request, answer_data);
  // Command 6 returns to console mode after its answer.
  if (request.command == 6) binary_ = false;
  return true;
}

void FakeFirmware::answer(const Behaviour& behaviour, const Request& request, const std::vector<uint8_t>& data) {
  if (behaviour.silent || !behaviour.answer) return;
  // Noise goes ahead of the start byte, so a host must skip it.
  std::vector<uint8_t> out(behaviour.noise.begin(), behaviour.noise.end());
  const uint32_t length = request.command == 1 ? request.length : static_cast<uint32_t>(request.data_bytes);
  out.push_back(kAnswerStart);
  // Example: an 8-byte read with no skews gives frame length 24 and header length 8. With
  // missing_bytes 3 only 5 data bytes follow, while both lengths still claim 8.
  put_be32(&out, static_cast<uint32_t>(kHeaderBytes + length + behaviour.frame_skew));
  put_le32(&out, request.command);
  put_le32(&out, request.sequence);
  put_le32(&out, request.address);
  put_le32(&out, static_cast<uint32_t>(length + behaviour.header_skew));
  const size_t kept = data.size() - std::min<size_t>(data.size(), behaviour.missing_bytes);
  out.insert(out.end(), data.begin(), data.begin() + static_cast<long>(kept));
  send(out);
}

void FakeFirmware::send(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  // Checking stop_ keeps the destructor from being held up by a host that never reads.
  while (done < bytes.size() && !stop_) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    pollfd request{master_, POLLOUT, 0};
    poll(&request, 1, kPollMs);
  }
}

}  // namespace test
}  // namespace lumeq
