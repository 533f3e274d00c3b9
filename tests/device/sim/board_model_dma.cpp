// The DMA engines of the simulated board. Offsets and bits are written out
// here from the register tables rather than taken from the runtime's
// headers, so that a wrong constant in the runtime shows as a refused or
// unfinished transfer instead of agreeing with itself.
#include <cstdio>
#include <string>

#include "common/config_header.h"
#include "device/sim/board_model.h"

namespace lumeq {

namespace {

constexpr uint32_t kWordBytes = 4;
constexpr uint32_t kEngineWindow = 0x100;
constexpr uint32_t kConfigEngine = 0x30000, kEventEngine = 0x20000, kHrcEngine = 0x28000;

// Engine registers, offsets from the engine's base.
constexpr uint32_t kCtrl = 0x00, kDescIndex = 0x04, kDescBuffer = 0x08, kDescCfg = 0x0C, kJobStatus = 0x10;
constexpr uint32_t kEndCfg = 0x24, kEnd = 0x28, kTimer = 0x30, kExtraDesc = 0x3C;
constexpr uint32_t kMultiPass = 0x70, kPassDesc = 0x74;

constexpr uint32_t kCtrlReset = 0x200;
constexpr uint32_t kCtrlEnabled = 1u << 8;
// Both initialisations set bits 25 and 31 and clear bits 26-30.
constexpr uint32_t kCtrlInitMask = 0xFE000000u, kCtrlInitialised = 1u << 31 | 1u << 25;

constexpr uint32_t kEndCfgClear = 1u << 0;
constexpr uint32_t kEndCfgPipelineShift = 8, kEndCfgTimer = 1u << 13;
constexpr uint32_t kMaskOutputBuffer = 1u << 16, kMaskBurstDone = 1u << 19;

constexpr uint32_t kStatusBurstDone = 1u << 3, kIntOutputBuffer = 1u << 16, kIntBurstDone = 1u << 19;

constexpr uint32_t kExtraEnabled = 1u << 12;
constexpr uint32_t kConfigMultiPass = 1, kInputMultiPass = 0x10031;
constexpr uint32_t kMultiPassStart = 0xFF;

// Event input descriptor word 2: the buffer's length in words.
constexpr uint32_t kEventWordsMask = 0xFFFFFFu, kWordsPerEvent = 2;

// Configuration descriptor word 0 and block header word 1.
constexpr uint32_t kDescWrite = 1u << 28;
constexpr uint32_t kHeaderXl = 1u << 31;
constexpr uint32_t kHeaderWords = 2;

// A skip DMA sits at row 1, NP 3 of every column its mesh word names
// (bits 0-15), with the channels of bits 24-31; channel c's registers
// (code 8) start at c x 256, its memory interface's at 0x1000 + c x 256.
constexpr uint32_t kSkipDmaRow = 1, kSkipDmaSelect = 1u << 3, kRegistersCode = 8;

uint32_t block_size(uint32_t h1) {
  return (h1 >> 16 & 0x3FFFu) * ((h1 & kHeaderXl) ? 16 : 1);
}

}  // namespace

bool BoardModel::engine_register(uint32_t address, EngineKind* kind, uint32_t* base) const {
  const uint32_t top = kTopLevel;
  const std::pair<uint32_t, EngineKind> engines[] = {
      {top + kConfigEngine, EngineKind::Config}, {top + kEventEngine, EngineKind::Event},
      {top + kHrcEngine, EngineKind::Hrc}};
  for (const auto& engine : engines) {
    if (address >= engine.first && address < engine.first + kEngineWindow) {
      *base = engine.first;
      *kind = engine.second;
      return true;
    }
  }
  return false;
}

void BoardModel::write_engine_register(EngineKind kind, uint32_t base, uint32_t offset, uint32_t value) {
  EngineState& state = engines_[kind];
  if (offset == kEndCfg && (value & kEndCfgClear)) {
    registers_[base + kEnd] = 0;
    state.unacknowledged = false;
    value &= ~kEndCfgClear;
  }
  registers_[base + offset] = value;
  // The reset is not documented to clear more than the ring position and
  // the interrupts: the multi-pass registers (kMultiPass, kPassDesc) keep
  // what the last program of several passes wrote until they are written.
  if (offset == kCtrl && value == kCtrlReset) {
    registers_[base + kDescIndex] = 0;
    registers_[base + kEnd] = 0;
    state = EngineState();
    return;
  }
  // An acknowledged job lets an engine without pipelining take the next.
  const bool kick = offset == kCtrl || offset == kDescIndex || offset == kEndCfg;
  if (kick && (peek(base + kCtrl) & kCtrlEnabled) != 0) run_engine(kind, base);
}

void BoardModel::fault(const char* format, uint32_t value) {
  char text[160];
  std::snprintf(text, sizeof(text), format, value);
  faults_.emplace_back(text);
}

bool BoardModel::engine_ready(EngineKind kind, uint32_t base) {
  const uint32_t index = peek(base + kDescIndex);
  const uint32_t write = index >> 16 & 0xFFu;
  const bool multi_pass_start = kind == EngineKind::Config && peek(base + kMultiPass) == kConfigMultiPass &&
                                (index & 0xFFu) == kMultiPassStart && !engines_[kind].multi_pass_started;
  if (write == engines_[kind].done && !multi_pass_start) return false;
  if ((peek(base + kCtrl) & kCtrlInitMask) != kCtrlInitialised) {
    fault("engine at 0x%08x enabled with descriptors but never initialised", base);
    return false;
  }
  if (peek(base + kDescBuffer) == 0) {
    fault("engine at 0x%08x has no descriptor ring", base);
    return false;
  }
  return true;
}

std::vector<uint32_t> BoardModel::descriptor_at(uint32_t base, uint32_t slot) const {
  const uint32_t cfg = peek(base + kDescCfg);
  const uint32_t bytes = (cfg & 0x1Fu) * 32;
  const uint32_t address = peek(base + kDescBuffer) + slot * bytes;
  std::vector<uint32_t> desc(bytes / kWordBytes);
  if (!in_scratch(address, bytes)) return {};
  for (size_t i = 0; i < desc.size(); ++i) desc[i] = memory_word(static_cast<uint32_t>(address + kWordBytes * i));
  return desc;
}

void BoardModel::raise(uint32_t base, bool burst_done) {
  const uint32_t masks = peek(base + kEndCfg);
  uint32_t& end = registers_[base + kEnd];
  if (burst_done) {
    end |= kStatusBurstDone;
    if ((masks & kMaskBurstDone) == 0) end |= kIntBurstDone;
  } else if ((masks & kMaskOutputBuffer) == 0) {
    end |= kIntOutputBuffer;
  }
}

void BoardModel::run_engine(EngineKind kind, uint32_t base) {
  if (stall_dma_ || !engine_ready(kind, base)) return;
  EngineState& state = engines_[kind];
  const uint32_t index = peek(base + kDescIndex);
  if (kind == EngineKind::Config && peek(base + kMultiPass) == kConfigMultiPass) {
    // A multi-pass ring is replayed by the input engine, once per input; the
    // write index only starts the set-up, which configures the NPs once.
    if ((index & 0xFFu) != kMultiPassStart || state.multi_pass_started) return;
    state.multi_pass_started = true;
    replay_config_ring(false);
    raise(base, true);
    return;
  }
  const uint32_t last = peek(base + kDescCfg) >> 16 & 0xFFu;
  const uint32_t write = index >> 16 & 0xFFu;
  if (write > last) {
    fault("write index beyond the ring of the engine at 0x%08x", base);
    return;
  }
  const bool input = kind != EngineKind::Config;
  const bool pipelined = (peek(base + kEndCfg) >> kEndCfgPipelineShift & 3u) == 1;
  while (state.done != write) {
    // Without pipelining a job waits until the last one was acknowledged.
    if (input && !pipelined && state.unacknowledged) return;
    state.done = state.done + 1 > last ? 0 : state.done + 1;
    const std::vector<uint32_t> desc = descriptor_at(base, state.done);
    if (desc.empty()) {
      fault("descriptor ring of the engine at 0x%08x outside the scratch memory", base);
      return;
    }
    if (input) {
      run_input_descriptor(kind, base, desc);
    } else {
      run_config_descriptor(desc);
      raise(base, false);
    }
    if (peek(base + kEndCfg) & kEndCfgTimer) registers_[base + kTimer] += cycles_per_descriptor_;
    state.unacknowledged = true;
  }
}

void BoardModel::run_input_descriptor(EngineKind kind, uint32_t base, const std::vector<uint32_t>& desc) {
  const bool multi_pass = peek(base + kMultiPass) == kInputMultiPass;
  const uint32_t config = kTopLevel + kConfigEngine;
  if (multi_pass && peek(config + kMultiPass) != kConfigMultiPass) {
    fault("multi-pass input on the engine at 0x%08x without a multi-pass program", base);
    return;
  }
  if (kind == EngineKind::Event && !event_buffer_whole(desc)) return;
  if (multi_pass) replay_config_ring(false);
  registers_[base + kJobStatus] = desc[0] & 0xFFFF0000u;
  if (input_handler_) input_handler_(*this, kind == EngineKind::Hrc, desc);
  if (multi_pass) {
    // Learning has happened by the last pass: the extra descriptor reads it.
    if (peek(config + kExtraDesc) & kExtraEnabled) replay_config_ring(true);
    raise(base, true);
  } else {
    raise(base, false);
  }
}

// Events are two words each and the engine reads exactly the words its
// descriptor names: a size that is not a whole number of events, or a
// buffer that leaves the scratch memory, would have it read garbage.
bool BoardModel::event_buffer_whole(const std::vector<uint32_t>& desc) {
  const uint32_t words = desc[2] & kEventWordsMask;
  if (words == 0 || words % kWordsPerEvent != 0) {
    fault("event input of %u words is not a whole number of two-word events", words);
    return false;
  }
  if (!in_scratch(desc[1], uint64_t{words} * kWordBytes)) {
    fault("event input at 0x%08x runs outside the scratch memory", desc[1]);
    return false;
  }
  return true;
}

void BoardModel::replay_config_ring(bool extra) {
  const uint32_t base = kTopLevel + kConfigEngine;
  const uint32_t slots = (peek(base + kDescCfg) >> 16 & 0xFFu) + 1;
  if (extra) {
    const std::vector<uint32_t> desc = descriptor_at(base, slots);
    if (desc.empty()) {
      fault("extra descriptor of the engine at 0x%08x outside the scratch memory", base);
    } else {
      run_config_descriptor(desc);
    }
    return;
  }
  const uint32_t per_pass = peek(base + kPassDesc) & 0xFFu;
  if (per_pass == 0 || slots % per_pass != 0) {
    fault("a ring of %u configuration descriptors is not a whole number of passes", slots);
    return;
  }
  for (uint32_t slot = 0; slot < slots; ++slot) {
    pass_ = static_cast<int>(slot / per_pass);
    const std::vector<uint32_t> desc = descriptor_at(base, slot);
    if (desc.empty()) {
      fault("configuration ring outside the scratch memory at slot %u", slot);
      break;
    }
    run_config_descriptor(desc);
  }
  pass_ = -1;
}

void BoardModel::run_config_descriptor(const std::vector<uint32_t>& desc) {
  const uint32_t length = desc[2] & 0xFFFFu;
  if (desc[0] & kDescWrite) {
    write_blocks(desc[1], length);
  } else if (length != kHeaderWords) {
    fault("configuration read of %u words: a read carries one block header", length);
  } else {
    read_block(desc[1], desc[3]);
  }
}

// The mesh routes a block by its header alone: one it cannot read, the
// board refuses rather than delivering somewhere.
bool BoardModel::unreadable_header(uint32_t h0, uint32_t h1) {
  const char* fault_text = testing::header_fault(h0, h1);
  if (fault_text == nullptr) return false;
  faults_.push_back(std::string("configuration block header: ") + fault_text);
  return true;
}

void BoardModel::write_blocks(uint32_t source, uint32_t length) {
  if (!in_scratch(source, uint64_t{length} * kWordBytes)) {
    fault("configuration write from 0x%08x outside the scratch memory", source);
    return;
  }
  uint32_t at = 0;
  while (at < length) {
    if (length - at < kHeaderWords) {
      fault("configuration block header cut short at word %u", at);
      return;
    }
    const uint32_t h0 = memory_word(source + kWordBytes * at);
    const uint32_t h1 = memory_word(source + kWordBytes * (at + 1));
    if (unreadable_header(h0, h1)) return;
    const uint32_t room = length - at - kHeaderWords;
    // A size of 0 (blocks recorded without it) runs to the descriptor's end.
    const uint32_t size = block_size(h1) == 0 ? room : block_size(h1);
    if (size > room) {
      fault("configuration block of %u words runs past its descriptor", size);
      return;
    }
    const uint32_t start = h1 & 0xFFFFu;
    if (to_missing_skip_channel(h0, start)) {
      fault("configuration block for skip-DMA channel %u, which the mesh does not have", start >> 8 & 0xFu);
      return;
    }
    Delivery delivery{h0, static_cast<uint16_t>(start), std::vector<uint32_t>(size), pass_};
    std::map<uint32_t, uint32_t>& np = np_memory_[h0];
    for (uint32_t i = 0; i < size; ++i) {
      const uint32_t word = memory_word(source + kWordBytes * (at + kHeaderWords + i));
      np[start + i] = word;
      delivery.words[i] = word;
    }
    deliveries_.push_back(std::move(delivery));
    at += kHeaderWords + size;
  }
}

bool BoardModel::to_missing_skip_channel(uint32_t h0, uint32_t start) const {
  const uint32_t column = h0 >> 24, row = h0 >> 16 & 0xFFu, select = h0 >> 8 & 0xFu, code = h0 & 0xFFu;
  const bool skip_dma = column < 16 && (skipdma_ >> column & 1u) && row == kSkipDmaRow &&
                        select == kSkipDmaSelect && code == kRegistersCode;
  return skip_dma && (start >> 8 & 0xFu) >= (skipdma_ >> 24);
}

void BoardModel::read_block(uint32_t source, uint32_t destination) {
  if (!in_scratch(source, kHeaderWords * kWordBytes)) {
    fault("configuration read header at 0x%08x outside the scratch memory", source);
    return;
  }
  const uint32_t h0 = memory_word(source);
  const uint32_t h1 = memory_word(source + kWordBytes);
  if (unreadable_header(h0, h1)) return;
  const uint32_t size = block_size(h1);
  if (!in_scratch(destination, uint64_t{size} * kWordBytes)) {
    fault("configuration read into 0x%08x outside the scratch memory", destination);
    return;
  }
  const uint32_t start = h1 & 0xFFFFu;
  const std::map<uint32_t, uint32_t>& np = np_memory_[h0];
  for (uint32_t i = 0; i < size; ++i) {
    const auto found = np.find(start + i);
    set_memory_word(destination + kWordBytes * i, found == np.end() ? 0 : found->second);
  }
}

}  // namespace lumeq
