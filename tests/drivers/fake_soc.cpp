/*
 * Models a chip's address space for driver tests. Four-byte accesses to the I2C or I3C controller
 * windows or to any address already in registers_, and four-byte writes to the clock-change
 * register, go through read_word and write_word. Every other access lands in a sparse byte memory
 * that reads back zero where never written. Control writes drive an I2C byte-by-byte transfer with
 * the monitor device. An I3C command stays pending until the host reads the event register, which
 * fills the response and receive queues. Every public method takes mutex_, and the access and
 * write logs serve the test's checks until clear_log.
 */
#include "fake_soc.h"

#include <cstring>
#include <stdexcept>

namespace lumeq {
namespace test {

namespace {

constexpr uint32_t kSocRevision = 0xF0000010u;
constexpr uint32_t kClockChange = 0xF0001030u;
constexpr uint32_t kMainDivider = 0xF0001190u;

// I2C
constexpr uint32_t kI2cStatus = FakeSoc::kI2cBase + 0x00;
constexpr uint32_t kI2cControl = FakeSoc::kI2cBase + 0x04;
constexpr uint32_t kI2cData = FakeSoc::kI2cBase + 0x10;
constexpr uint32_t kBusy = 1u << 7, kNack = 1u << 4;
constexpr uint32_t kDone = 1u << 0, kStart = 1u << 4, kError = 1u << 7;

// I3C
constexpr uint32_t kI3cControl = FakeSoc::kI3cBase + 0x10;
constexpr uint32_t kI3cAck = FakeSoc::kI3cBase + 0x2C;
constexpr uint32_t kI3cEvents = FakeSoc::kI3cBase + 0x30;
constexpr uint32_t kI3cStatus = FakeSoc::kI3cBase + 0x34;
constexpr uint32_t kI3cResponse = FakeSoc::kI3cBase + 0x38;
constexpr uint32_t kI3cCommand0 = FakeSoc::kI3cBase + 0x60;
constexpr uint32_t kI3cCommand1 = FakeSoc::kI3cBase + 0x64;
constexpr uint32_t kI3cTx = FakeSoc::kI3cBase + 0x68;
constexpr uint32_t kI3cRx = FakeSoc::kI3cBase + 0x80;
constexpr uint32_t kI3cStart = 1u << 29;
constexpr uint32_t kNoDeviceError = 5;

// Each controller window spans 0x100 bytes from its base.
bool is_controller(uint32_t address) {
  return (address >= FakeSoc::kI2cBase && address < FakeSoc::kI2cBase + 0x100) ||
         (address >= FakeSoc::kI3cBase && address < FakeSoc::kI3cBase + 0x100);
}

uint32_t pop(std::deque<uint32_t>* queue) {
  const uint32_t value = queue->front();
  queue->pop_front();
  return value;
}

}  // namespace

FakeSoc::FakeSoc() {
  // Entries here make 4-byte accesses at these addresses take the register path.
  registers_[kSocRevision] = 2;
  registers_[kMainDivider] = 1;  // 300 MHz
}

void FakeSoc::read(uint32_t address, void* buffer, size_t size) const {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_if_failing();
  auto* self = const_cast<FakeSoc*>(this);  // reads pop FIFOs
  auto* bytes = static_cast<uint8_t*>(buffer);
  // Other sizes, and addresses unknown to registers_, go byte by byte to memory_: an 8-byte read
  // at kSocRevision gives memory_ bytes (zero if unwritten), not 2.
  if (size == 4 && (is_controller(address) || registers_.count(address))) {
    const uint32_t word = self->read_word(address);
    std::memcpy(bytes, &word, 4);
    return;
  }
  for (size_t i = 0; i < size; ++i) {
    const auto it = memory_.find(static_cast<uint32_t>(address + i));
    bytes[i] = it == memory_.end() ? 0 : it->second;
  }
}

void FakeSoc::write(uint32_t address, const void* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_if_failing();
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // kClockChange is named here because it is absent from registers_ until first written.
  if (size == 4 && (is_controller(address) || registers_.count(address) || address == kClockChange)) {
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    write_word(address, word);
    return;
  }
  // A 4-byte write to an unknown address also lands here, so reading it back as a word returns
  // these bytes.
  for (size_t i = 0; i < size; ++i) memory_[static_cast<uint32_t>(address + i)] = bytes[i];
}

uint32_t FakeSoc::read_word(uint32_t address) {
  // Every word read is logged, controller or not; write_word logs only controller addresses.
  accessed_.push_back(address);
  switch (address) {
    case kI2cControl:
      // The error flag from set_i2c_hang shows here without being stored.
      return registers_[address] | (i2c_error_ ? kError : 0);
    case kI3cStatus:
      // Bit 0 is set when no response is queued, bit 2 when the receive queue is empty; bit 18 is
      // always set.
      return (i3c_responses_.empty() ? 1u : 0u) | (i3c_rx_.empty() ? 4u : 0u) | (1u << 18);
    case kI3cEvents:
      // A started command completes only when the host polls the events.
      if (i3c_pending_) i3c_complete_command();
      return i3c_events_;
    case kI3cResponse:
      if (i3c_responses_.empty()) {
        // Reading an empty queue returns 0 and raises an event bit instead of failing.
        i3c_events_ |= 1u << 1;
        return 0;
      }
      return pop(&i3c_responses_);
    case kI3cRx:
      if (i3c_rx_.empty()) {
        i3c_events_ |= 1u << 6;
        return 0;
      }
      return pop(&i3c_rx_);
    default:
      return registers_[address];
  }
}

void FakeSoc::write_word(uint32_t address, uint32_t value) {
  if (is_controller(address)) {
    accessed_.push_back(address);
    writes_.emplace_back(address, value);
  }
  switch (address) {
    case kClockChange:
      registers_[address] = 0;  // the change completes at once
      return;
    case kI2cControl:
      i2c_control(value);
      return;
    case kI3cAck:
      // Write-one-to-clear: each 1 bit in value clears that event.
      i3c_events_ &= ~value;
      return;
    case kI3cTx:
      i3c_tx_.push_back(value);
      i3c_pushed_.push_back(value);
      return;
    case kI3cControl:
      // The start bit is not kept, so control reads back with it clear while the command is
      // pending.
      registers_[address] = value & ~kI3cStart;
      if (value & kI3cStart) i3c_pending_ = true;
      return;
    default:
      registers_[address] = value;
  }
}

void FakeSoc::i2c_control(uint32_t value) {
  const uint32_t old = registers_[kI2cControl];
  registers_[kI2cControl] = value;
  uint32_t& status = registers_[kI2cStatus];
  // A falling start bit ends the transfer; the register pointer survives into the next one.
  if ((old & kStart) && !(value & kStart)) {  // stop
    status = 0;
    i2c_.active = false;
    return;
  }
  // A hung bus leaves everything but a stop ignored, so done never rises.
  if (i2c_hang_) return;
  const uint32_t data = registers_[kI2cData];
  // A rising start begins a transfer. The data register holds the 7-bit address shifted left, with
  // the read flag in bit 0; an absent device gets kNack at once.
  if (!(old & kStart) && (value & kStart)) {
    ++i2c_starts_;
    const bool present = monitor_.bus == MonitorBus::I2C && (data >> 1) == kMonitorAddress;
    i2c_ = I2cTransfer{true, (data & 1) != 0, present, 0, i2c_.pointer};
    status = kBusy | (present ? 0 : kNack);
  } else if ((value & kStart) && (old & kDone) && !(value & kDone) && i2c_.active && i2c_.present) {
    auto& reg = monitor_.registers[i2c_.pointer];
    if (i2c_.read) {
      registers_[kI2cData] = i2c_.index < 2 ? reg[i2c_.index] : 0;
    } else if (i2c_.index == 0) {
      if (monitor_.nack_register_byte) status |= kNack;
      i2c_.pointer = static_cast<uint8_t>(data);
    } else if (i2c_.index <= 2) {
      reg[i2c_.index - 1] = static_cast<uint8_t>(data);
    }
    ++i2c_.index;
  } else {
    // Any other change of control, such as setting done again, neither moves the transfer nor sets
    // done.
    return;
  }
  registers_[kI2cControl] |= kDone;
}

void FakeSoc::i3c_complete_command() {
  const uint32_t word0 = registers_[kI3cCommand0];
  const uint32_t word1 = registers_[kI3cCommand1];
  const bool read = word0 & 1;
  // word0 holds the read flag in bit 0, the address in bits 1-7 and the byte count in bits 12-23.
  // word1 gives the register in its low byte and a tag in its top byte that is echoed into the
  // response.
  const uint32_t count = (word0 >> 12) & 0xFFF;
  // A write waits for its data words; a write without data has none.
  if (!read && !i3c_tx_.empty() && i3c_tx_.size() * 4 < count) return;
  i3c_pending_ = false;
  const bool present = monitor_.bus == MonitorBus::I3C && ((word0 >> 1) & 0x7F) == kMonitorAddress;
  auto& reg = monitor_.registers[static_cast<uint8_t>(word1 & 0xFFFF)];
  if (present && read) {
    for (uint32_t k = 0; k < count; k += 4) {
      uint32_t word = 0;
      // Bytes pack little-endian into words, and bytes past the register's two read as 0xA0 plus
      // their index. Example: count 6 gives reg0 | reg1<<8 | 0xA2<<16 | 0xA3<<24, then 0xA4 |
      // 0xA5<<8.
      for (uint32_t b = k; b < count && b < k + 4; ++b) word |= static_cast<uint32_t>(b < 2 ? reg[b] : 0xA0 + b) << (8 * (b - k));
      i3c_rx_.push_back(word);
    }
  } else if (present) {
    // Only the first two bytes, taken from the first pushed word, are stored.
    for (uint32_t b = 0; b < count && b < 2 && b / 4 < i3c_tx_.size(); ++b) {
      reg[b] = static_cast<uint8_t>(i3c_tx_[b / 4] >> (8 * (b % 4)));
    }
  }
  i3c_tx_.clear();
  const uint32_t error = present ? i3c_error_ : kNoDeviceError;
  // The response carries the tag in bits 0-7, the count from bit 8 and the error from bit 24. An
  // absent device reports kNoDeviceError whatever set_i3c_response_error chose.
  i3c_responses_.push_back((word1 >> 24) | count << 8 | error << 24);
  i3c_events_ |= 1u << 2;
}

void FakeSoc::set_monitor_bus(MonitorBus bus) {
  std::lock_guard<std::mutex> lock(mutex_);
  monitor_.bus = bus;
}

void FakeSoc::set_monitor_register(uint8_t reg, uint8_t first, uint8_t second) {
  std::lock_guard<std::mutex> lock(mutex_);
  monitor_.registers[reg] = {first, second};
}

std::array<uint8_t, 2> FakeSoc::monitor_register(uint8_t reg) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = monitor_.registers.find(reg);
  return it == monitor_.registers.end() ? std::array<uint8_t, 2>{} : it->second;
}

void FakeSoc::set_nack_register_byte(bool nack) {
  std::lock_guard<std::mutex> lock(mutex_);
  monitor_.nack_register_byte = nack;
}

void FakeSoc::set_i2c_hang(bool hang, bool error) {
  std::lock_guard<std::mutex> lock(mutex_);
  i2c_hang_ = hang;
  i2c_error_ = error;
}

void FakeSoc::set_i3c_response_error(uint32_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  i3c_error_ = code;
}

void FakeSoc::add_stale_i3c_words(size_t responses, size_t rx_words) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Leftover words that a driver must drain before the words of its own command arrive.
  i3c_responses_.insert(i3c_responses_.end(), responses, 0xDEAD);
  i3c_rx_.insert(i3c_rx_.end(), rx_words, 0xBEEF);
}

void FakeSoc::fail_transfers(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_ = fail;
}

size_t FakeSoc::refused_transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

// Called by read and write with mutex_ held, before any state or log changes.
void FakeSoc::refuse_if_failing() const {
  if (fail_) {
    ++refused_;
    throw std::runtime_error("fake transfer failure");
  }
}

// Reads registers_ directly: no log entry, no queue popped and no entry created.
uint32_t FakeSoc::peek(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second;
}

void FakeSoc::poke(uint32_t address, uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A poked address becomes a register, so later 4-byte reads and writes at it take the word path.
  registers_[address] = value;
}

// The range is half-open, [from, to), and results keep their write order.
std::vector<std::pair<uint32_t, uint32_t>> FakeSoc::writes_between(uint32_t from, uint32_t to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<uint32_t, uint32_t>> found;
  for (const auto& w : writes_) {
    if (w.first >= from && w.first < to) found.push_back(w);
  }
  return found;
}

size_t FakeSoc::accesses_between(uint32_t from, uint32_t to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (uint32_t address : accessed_) count += address >= from && address < to;
  return count;
}

size_t FakeSoc::i2c_starts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return i2c_starts_;
}

std::vector<uint32_t> FakeSoc::i3c_pushed_words() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return i3c_pushed_;
}

// Registers, memory, monitor and queues are kept; only the logs and the start count reset.
void FakeSoc::clear_log() {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.clear();
  accessed_.clear();
  i3c_pushed_.clear();
  i2c_starts_ = 0;
}

}  // namespace test
}  // namespace lumeq
