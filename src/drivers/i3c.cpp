/*
 * Drives the I3C controller by polling its registers, and every transfer takes one path: send or
 * receive calls prepare, which registers the target address in a free slot of the controller and
 * takes the next command id. Then i3c_transfer queues one command, feeds the transmit FIFO while
 * it polls for the response, and checks that response. Registration state is kept per BlockDevice
 * in a locked map, so slots and command ids are counted per controller. init readies the
 * controller and empties stale FIFOs. deinit disables it and erases that device's state, so the
 * next transfer registers its device again from slot 1.
 */
#include "drivers/i3c.h"

#include <array>
#include <cstdio>
#include <map>

#include "model/child_safe.h"

namespace lumeq {
namespace i3c {

namespace {

constexpr uint32_t I3C_BASE = 0xF000B000u;
constexpr uint32_t I3C_CONTROL = I3C_BASE + 0x10;
constexpr uint32_t I3C_REG_14 = I3C_BASE + 0x14;
constexpr uint32_t I3C_REG_18 = I3C_BASE + 0x18;
constexpr uint32_t I3C_REG_20 = I3C_BASE + 0x20;
constexpr uint32_t I3C_EVENT_ACK = I3C_BASE + 0x2C;
constexpr uint32_t I3C_EVENTS = I3C_BASE + 0x30;
constexpr uint32_t I3C_STATUS = I3C_BASE + 0x34;
constexpr uint32_t I3C_RESPONSE = I3C_BASE + 0x38;
constexpr uint32_t I3C_COMMAND0 = I3C_BASE + 0x60;
constexpr uint32_t I3C_COMMAND1 = I3C_BASE + 0x64;
constexpr uint32_t I3C_TX_FIFO = I3C_BASE + 0x68;
constexpr uint32_t I3C_RX_FIFO = I3C_BASE + 0x80;
constexpr uint32_t I3C_REG_90 = I3C_BASE + 0x90;
constexpr uint32_t I3C_REG_9C = I3C_BASE + 0x9C;
constexpr uint32_t I3C_SLOTS = I3C_BASE + 0xB8;
constexpr uint32_t I3C_REG_C0 = I3C_BASE + 0xC0;
constexpr uint32_t I3C_DEVICE_ADDRESS = I3C_BASE + 0xD0;

constexpr uint32_t CONTROL_ENABLE = 1u << 31;
constexpr uint32_t CONTROL_START = 1u << 29;
constexpr uint32_t CONTROL_SET_UP = 0x10000003u;
constexpr uint32_t EVENT_RESPONSE_EMPTY = 1u << 1;
constexpr uint32_t EVENT_RESPONSE = 1u << 2;
constexpr uint32_t EVENT_RX_EMPTY = 1u << 6;
constexpr uint32_t STATUS_RESPONSE_FIFO_EMPTY = 1u << 0;
constexpr uint32_t STATUS_RX_FIFO_EMPTY = 1u << 2;
constexpr uint32_t STATUS_TX_FULL = 1u << 13;
constexpr uint32_t STATUS_IDLE = 1u << 18;

// Every poll in this file (idle, FIFO drain, response) gives up after ten seconds.
constexpr int64_t kTimeoutMs = 10000;
// Slot bits 1 to 7 are handed out, so at most seven devices are registered per controller;
// i3c_slave_config never sets bit 0.
constexpr unsigned kSlots = 7;
constexpr uint32_t kErrorNone = 0;
// i3c_transfer accepts a response error field of 9 as it accepts 0.
constexpr uint32_t kErrorIgnored = 9;

// The registration state of one controller. It is kept per device path, so
// that two boards measuring power at once each register their own monitor.
struct BusState {
  // Indexed by 7-bit address. An entry is true once that address has been written to the
  // controller, so later calls for it skip the register writes.
  std::array<bool, 128> dev_ids{};
  // The next slot bit to set. It starts at 1 and reaches 8 after seven registrations, after which
  // i3c_slave_config returns IC_ERR_ADDRESS.
  unsigned dev_indx = 1;
  // Echoed in the low byte of each response; it wraps from 255 to 0.
  uint8_t cmd_id = 0;
};

using BusStates = std::map<const BlockDevice*, BusState>;
// Taken by a power thread as it talks to its monitor. A process forked while
// one held them starts with no device registered: its first transfer
// registers the device again.
ChildSafe<BusStates> bus_states;

bool wait_idle(BlockDevice* device) {
  return idle_within(device, kTimeoutMs);
}

// Reads `fifo` until the controller flags it empty, then acknowledges.
bool drain(BlockDevice* device, uint32_t fifo, uint32_t empty_event) {
  // Each pass discards one FIFO word and then looks for the empty event, so the loop ends only
  // when reading has emptied the FIFO or the time-out has passed.
  const bool emptied = poll_until(kTimeoutMs, [&] {
    REG_READ(device, fifo);
    return REG_READ_MASK(device, I3C_EVENTS, empty_event) != 0;
  });
  // The empty event is acknowledged only on success; after a time-out it stays set.
  if (emptied) REG_WRITE(device, I3C_EVENT_ACK, empty_event);
  return emptied;
}

// Packs the command: bit 0 is the direction, bits 1 to 7 the 7-bit address and bits 12 to 23 the
// byte count (a count above 0xFFF keeps only its low 12 bits). Bit 24 is set when address bits 7
// to 9 are set, and bit 26 for a register above 0xFF. A 2-byte read from 0x40 gives 1 | 0x80 |
// 0x2000 = 0x2081.
uint32_t command_word0(unsigned address, uint32_t count, const i3c_cmd_conf_t& conf) {
  uint32_t word = conf.read ? 1u : 0u;
  word |= (address << 1) & 0xFEu;
  word |= (count & 0xFFFu) << 12;
  if (address & 0x380u) word |= 1u << 24;
  if (conf.reg > 0xFF) word |= 1u << 26;
  return word;
}

// Takes the next command id after registering the device.
uint8_t prepare(BlockDevice* device, uint8_t address) {
  i3c_slave_config(device, address);
  // i3c_slave_config locks bus_states itself, so it runs before this lock is taken. The
  // post-increment hands out the old id, so a device's first command uses id 0.
  return (*bus_states.lock())[device].cmd_id++;
}

}  // namespace

bool idle_within(BlockDevice* device, int64_t timeout_ms) {
  return poll_until(timeout_ms, [&] { return REG_READ_MASK(device, I3C_STATUS, STATUS_IDLE) != 0; });
}

soc::IC_ERROR init(BlockDevice* device) {
  // The controller must be idle before it is disabled and reprogrammed. The enable bit is set
  // again only after every set-up write.
  if (!wait_idle(device)) return soc::IC_ERR_NOT_IDLE;
  REG_CLEAR_BIT_FIELD(device, I3C_CONTROL, CONTROL_ENABLE);
  REG_WRITE(device, I3C_REG_14, 0x950005);
  REG_WRITE(device, I3C_REG_18, 0x909);
  REG_WRITE(device, I3C_EVENT_ACK, 0x3DFFF);
  REG_WRITE_MASK(device, I3C_REG_90, 1u << 16);
  REG_WRITE(device, I3C_REG_20, 0x46);
  REG_WRITE_MASK(device, I3C_CONTROL, CONTROL_SET_UP);
  REG_WRITE(device, I3C_REG_C0, 0x41);
  REG_WRITE(device, I3C_REG_9C, 0x1FF0000);
  REG_WRITE_MASK(device, I3C_CONTROL, CONTROL_ENABLE);
  // The status is sampled once, after enabling, and each FIFO it reports as non-empty is drained
  // in turn.
  const uint32_t status = REG_READ(device, I3C_STATUS);
  if (!(status & STATUS_RESPONSE_FIFO_EMPTY)) {
    puts("WARNING: i3c reported cmdr fifo was not empty");
    if (!drain(device, I3C_RESPONSE, EVENT_RESPONSE_EMPTY)) return soc::IC_ERR_FIFO_NOT_EMPTY;
  }
  if (!(status & STATUS_RX_FIFO_EMPTY)) {
    puts("WARNING: i3c reported rx fifo was not empty");
    if (!drain(device, I3C_RX_FIFO, EVENT_RX_EMPTY)) return soc::IC_ERR_FIFO_NOT_EMPTY;
  }
  return soc::IC_SUCCESS;
}

soc::IC_ERROR deinit(BlockDevice* device) {
  soc::IC_ERROR result = soc::IC_ERR_NOT_IDLE;
  if (wait_idle(device)) {
    REG_CLEAR_BIT_FIELD(device, I3C_CONTROL, CONTROL_ENABLE);
    result = soc::IC_SUCCESS;
  }
  // The slot register and this device's state are reset even when the controller never went idle,
  // so a later transfer registers again from slot 1.
  REG_WRITE(device, I3C_SLOTS, 0xFE0000);
  bus_states.lock()->erase(device);
  return result;
}

soc::IC_ERROR i3c_slave_config(BlockDevice* device, unsigned address) {
  const auto states = bus_states.lock();
  // operator[] creates a default state (slot 1, no addresses, id 0) for a device seen for the
  // first time.
  BusState& state = (*states)[device];
  if (state.dev_indx > kSlots || address >= state.dev_ids.size()) return soc::IC_ERR_ADDRESS;
  if (state.dev_ids[address]) return soc::IC_SUCCESS;
  state.dev_ids[address] = true;
  // The controller takes the address shifted left once. If 0x40 is the first device, it is written
  // as 0x80 and gets slot bit 1.
  REG_WRITE(device, I3C_DEVICE_ADDRESS, address * 2);
  REG_WRITE_MASK(device, I3C_SLOTS, 1u << state.dev_indx);
  ++state.dev_indx;
  return soc::IC_SUCCESS;
}

soc::IC_ERROR i3c_transfer(BlockDevice* device, unsigned address, uint32_t count, const i3c_cmd_conf_t& conf,
                           const uint8_t* data, size_t size) {
  size_t sent = 0;
  // Up to four bytes as one little-endian word.
  auto push_word = [&] {
    uint32_t word = 0;
    // Bytes fill the word from the low end: with data 11 22 33 44 55, the first word is 0x44332211
    // and the second 0x00000055.
    for (size_t k = 0; k < 4 && sent < size; ++k, ++sent) word |= static_cast<uint32_t>(data[sent]) << (8 * k);
    REG_WRITE(device, I3C_TX_FIFO, word);
  };
  // The second command word (id in bits 24 to 31, register below) and the first data word are
  // written before the first command word and the start bit, so the controller has them when the
  // command begins.
  REG_WRITE(device, I3C_COMMAND1, static_cast<uint32_t>(conf.id) << 24 | conf.reg);
  if (sent < size) push_word();
  REG_WRITE(device, I3C_COMMAND0, command_word0(address, count, conf));
  REG_WRITE_MASK(device, I3C_CONTROL, CONTROL_START);
  const bool answered = poll_until(kTimeoutMs, [&] {
    // While it waits for the response, the loop pushes one more word per pass whenever the
    // transmit FIFO is not full.
    if (sent < size && !REG_READ_MASK(device, I3C_STATUS, STATUS_TX_FULL)) push_word();
    return REG_READ_MASK(device, I3C_EVENTS, EVENT_RESPONSE) != 0;
  });
  if (!answered) return soc::IC_ERR_TIMEOUT;
  // The response event is acknowledged before the response word is read.
  REG_WRITE_MASK(device, I3C_EVENT_ACK, EVENT_RESPONSE);
  const uint32_t response = REG_READ(device, I3C_RESPONSE);
  // The response holds the error code in bits 24 to 27, the byte count in bits 8 to 19 and the
  // command id in bits 0 to 7. A mismatched id returns IC_ERR_COMMAND_ID, and only reads check the
  // count.
  const uint32_t error = (response >> 24) & 0xF;
  if (error != kErrorNone && error != kErrorIgnored) return soc::IC_ERR_BUS;
  if ((response & 0xFF) != conf.id) return soc::IC_ERR_COMMAND_ID;
  if (conf.read && ((response >> 8) & 0xFFF) != count) return soc::IC_ERR_COUNT;
  return soc::IC_SUCCESS;
}

soc::IC_ERROR receive(BlockDevice* device, uint8_t address, uint8_t reg, uint8_t* data, int n) {
  const uint8_t id = prepare(device, address);
  // A negative n reads nothing, because the command is sent with count 0.
  const uint32_t count = n > 0 ? static_cast<uint32_t>(n) : 0;
  const soc::IC_ERROR result = i3c_transfer(device, address, count, {id, true, reg}, nullptr, 0);
  if (result != soc::IC_SUCCESS) return result;
  // Bytes come out of each 32-bit word low byte first. For count 6, two words are read and the top
  // two bytes of the second are dropped.
  for (uint32_t k = 0; k < count; k += 4) {
    const uint32_t word = REG_READ(device, I3C_RX_FIFO);
    for (uint32_t b = k; b < count && b < k + 4; ++b) data[b] = static_cast<uint8_t>(word >> (8 * (b - k)));
  }
  return soc::IC_SUCCESS;
}

soc::IC_ERROR send(BlockDevice* device, uint8_t address, uint8_t reg, const uint8_t* data, int n) {
  const uint8_t id = prepare(device, address);
  // An empty write is still queued, as a command with count 1 and nothing pushed into the transmit
  // FIFO.
  if (n <= 0) return i3c_transfer(device, address, 1, {id, false, reg}, nullptr, 0);
  return i3c_transfer(device, address, static_cast<uint32_t>(n), {id, false, reg}, data, static_cast<size_t>(n));
}

}  // namespace i3c
}  // namespace lumeq

