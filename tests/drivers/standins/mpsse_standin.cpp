// Stand-in for the FTDI MPSSE library: an adapter whose second channel
// carries a Kx400 answering the SPI register protocol from a memory of
// 32-bit words. Built by the tests only, never installed.
//
// Knobs (environment, read at each call):
//   MPSSE_STANDIN_CHANNELS   channel count (default 0: no adapter)
//   MPSSE_STANDIN_FAIL       "<function>:<status>" makes that call fail
//   MPSSE_STANDIN_SHORT      "SPI_Read:<n>" or "SPI_Write:<n>" moves n bytes
//   MPSSE_STANDIN_MEMORY     "address=value,..." preloaded words (hex), loaded
//                            again when it changes
//   MPSSE_STANDIN_LOG        file that receives the call log too
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "standin_knobs.h"

namespace {

standin::CallLog calls("MPSSE_STANDIN_LOG");

// The chip: words by word address (the 24 bits the protocol sends).
std::map<uint32_t, uint32_t> memory;
bool memory_loaded = false;
struct {
  bool read_pending = false;
  uint32_t address = 0;
  uint32_t words = 0;
} pending;
int channel_token = 0;

// Loaded once, and again over what the chip holds whenever the knob is
// changed: the board then answers differently from then on.
std::string loaded_knob;

void load_memory() {
  const char* knob = standin::knob("MPSSE_STANDIN_MEMORY");
  const std::string text = knob == nullptr ? "" : knob;
  if (memory_loaded && text == loaded_knob) return;
  for (const auto& [address, value] : standin::knob_words("MPSSE_STANDIN_MEMORY")) {
    memory[(address >> 2) & 0xFFFFFF] = value;
  }
  loaded_knob = text;
  memory_loaded = true;
}

uint32_t burst_words(uint8_t code) {
  static const uint32_t words[] = {1, 4, 8, 16, 32};
  return words[code & 7];
}

uint32_t status_of(const char* call) { return static_cast<uint32_t>(standin::knob_for("MPSSE_STANDIN_FAIL", call, 0)); }

uint32_t moved_of(const char* call, uint32_t size) {
  return static_cast<uint32_t>(standin::knob_for("MPSSE_STANDIN_SHORT", call, size));
}

// Decodes what the host sends: a write transaction stores its words, a read
// transaction (header and dummy byte) waits for the following SPI_Read.
void receive(const uint8_t* bytes, uint32_t size) {
  if (size < 4) return;
  load_memory();
  const uint32_t address = (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  const uint32_t words = burst_words(bytes[0]);
  if ((bytes[0] & 0xF0) == 0x80) {
    for (uint32_t k = 0; k < words && 4 + 4 * k + 3 < size; ++k) {
      const uint8_t* word = bytes + 4 + 4 * k;
      memory[(address + k) & 0xFFFFFF] =
          (uint32_t{word[0]} << 24) | (uint32_t{word[1]} << 16) | (uint32_t{word[2]} << 8) | word[3];
    }
  } else if ((bytes[0] & 0xF0) == 0x60) {
    pending.read_pending = true;
    pending.address = address;
    pending.words = words;
  }
}

}  // namespace

extern "C" {

const char* mpsse_standin_log() { return calls.text(); }
void mpsse_standin_reset() {
  calls.clear();
  memory.clear();
  memory_loaded = false;
  pending.read_pending = false;
}
uint32_t mpsse_standin_word(uint32_t byte_address) {
  load_memory();
  return memory[(byte_address >> 2) & 0xFFFFFF];
}

void Init_libMPSSE() { calls.add("Init_libMPSSE"); }
void Cleanup_libMPSSE() { calls.add("Cleanup_libMPSSE"); }

uint32_t SPI_GetNumChannels(uint32_t* channels) {
  calls.add("SPI_GetNumChannels");
  *channels = static_cast<uint32_t>(standin::knob_number("MPSSE_STANDIN_CHANNELS", 0));
  return status_of("SPI_GetNumChannels");
}

uint32_t SPI_OpenChannel(uint32_t index, void** handle) {
  calls.add("SPI_OpenChannel " + std::to_string(index));
  *handle = &channel_token;
  return status_of("SPI_OpenChannel");
}

struct ChannelConfig {
  uint32_t clock_rate;
  uint8_t latency_timer;
};

uint32_t SPI_InitChannel(void* handle, ChannelConfig* config) {
  calls.add("SPI_InitChannel " + std::to_string(config->clock_rate) + " " +
            std::to_string(config->latency_timer) + (handle == &channel_token ? "" : " wrong-handle"));
  return status_of("SPI_InitChannel");
}

uint32_t SPI_CloseChannel(void* handle) {
  calls.add(std::string("SPI_CloseChannel") + (handle == &channel_token ? "" : " wrong-handle"));
  return 0;
}

uint32_t SPI_ChangeCS(void*, uint32_t options) {
  calls.add("SPI_ChangeCS " + standin::hex(options));
  return status_of("SPI_ChangeCS");
}

#ifndef STANDIN_PARTIAL
// Left out of the partial build: a library lacking an entry point.
uint32_t SPI_ToggleCS(void*, bool active) {
  calls.add(std::string("SPI_ToggleCS ") + (active ? "1" : "0"));
  return status_of("SPI_ToggleCS");
}
#endif

uint32_t SPI_Write(void*, uint8_t* buffer, uint32_t size, uint32_t* moved, uint32_t options) {
  calls.add("SPI_Write " + std::to_string(size) + " options " + std::to_string(options));
  *moved = moved_of("SPI_Write", size);
  const uint32_t status = status_of("SPI_Write");
  if (status == 0) receive(buffer, *moved);
  return status;
}

uint32_t SPI_Read(void*, uint8_t* buffer, uint32_t size, uint32_t* moved, uint32_t options) {
  calls.add("SPI_Read " + std::to_string(size) + " options " + std::to_string(options));
  *moved = moved_of("SPI_Read", size);
  load_memory();
  for (uint32_t i = 0; i < size / 4; ++i) {
    const uint32_t word = pending.read_pending ? memory[(pending.address + i) & 0xFFFFFF] : 0;
    for (int k = 0; k < 4; ++k) buffer[4 * i + k] = static_cast<uint8_t>(word >> (24 - 8 * k));
  }
  pending.read_pending = false;
  return status_of("SPI_Read");
}

}  // extern "C"
