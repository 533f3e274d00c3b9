/*
 * Serves the simulated board's host transfers and keeps its storage. serve_read and serve_write
 * pass each transfer through admit, which applies injected faults, then record it with log and
 * carry it out with read_into or write_from. Those copy bytes directly when the whole range lies
 * in the scratch window. Otherwise they walk the range one aligned 32-bit word at a time through
 * read_word and write_word, which hand engine addresses to the DMA engine code and model the
 * clock-change register before falling back to the registers_ map. NP memories are nested maps
 * keyed by block header word 0, shared by test access and configuration transfers.
 */
#include "device/sim/board_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/config_header.h"
#include "device/top_level_regs.h"

namespace lumeq {

namespace {

// Writing bit 0 starts a clock change; reads return 1 while it is in progress and 0 once it is
// done.
constexpr uint32_t kClockChange = 0xF0001030u;
constexpr uint32_t kWordBytes = 4;
// Caps the access log at 65536 entries.
constexpr size_t kMaxLoggedAccesses = 1u << 16;

// The memory map: the second chip (BC.A1.03.09) has a small SRAM window,
// the others external memory.
constexpr uint32_t kSmallScratch = 0x20000100u, kSmallScratchBytes = 0xFFF00u;
constexpr uint32_t kExternalScratch = 0x24000000u, kExternalScratchBytes = 0xC000000u;

// Only an exact match of all four version fields selects the small window; any other version gets
// the external one.
bool has_small_scratch(const HwVersion& v) {
  return v.vendor_id == 0xBC && v.product_id == 0xA1 && v.major_rev == 0x03 && v.minor_rev == 0x09;
}

// Packs the version bytes from high to low: vendor in bits 24-31, product in 16-23, major in 8-15,
// minor in 0-7.
uint32_t version_word(const HwVersion& v) {
  return uint32_t{v.vendor_id} << 24 | uint32_t{v.product_id} << 16 | uint32_t{v.major_rev} << 8 | v.minor_rev;
}

[[noreturn]] void refuse(const char* what, uint32_t address) {
  char text[96];
  std::snprintf(text, sizeof(text), "Simulated board: %s at 0x%08x", what, address);
  throw std::runtime_error(text);
}

}  // namespace

BoardModel::BoardModel(const Options& options)
    : scratch_base_(has_small_scratch(options.version) ? kSmallScratch : kExternalScratch),
      cycles_per_descriptor_(options.cycles_per_descriptor) {
  registers_[kTopLevel + TOP_HW_VERSION] = version_word(options.version);
  const uint32_t window = has_small_scratch(options.version) ? kSmallScratchBytes : kExternalScratchBytes;
  // The requested size is capped at the window, so the default 0x100000 bytes becomes 0xFFF00 on
  // the small-window board and stays whole on the external one.
  memory_.assign(std::min(options.scratch_size, window), 0);
  // A mesh given in the options replaces the one derived from the version.
  install_mesh(options.mesh ? *options.mesh : MeshRegisters::for_version(options.version));
}

BoardModel::MeshRegisters BoardModel::MeshRegisters::for_version(const HwVersion& version) {
  constexpr uint32_t kRows = 2, kColumns = 2, kNpsPerNode = 4;
  constexpr uint32_t kReservedDmaNode = 1u << 4 | 1u << 8 | 1u << 16;  // row 1, column 1
  constexpr uint32_t kConfId = 1;
  // CNP1 and CNP2 (bits 6-7 = 2), FNP3 (bits 4-5 = 3); TNP-B on v2 (bit 8).
  constexpr uint32_t kNpTypes = 2u << 6 | 3u << 4;
  constexpr uint32_t kTnpB = 1u << 8;
  MeshRegisters mesh;
  // Rows sit in bits 0-7, columns in bits 8-15, and 1 in bits 16 and 24.
  mesh.grid = kRows | kColumns << 8 | 1u << 16 | 1u << 24;
  mesh.dma = kNpsPerNode | kReservedDmaNode | kConfId << 28;
  mesh.extra = kColumns << 24;
  const bool v2 = version.product_id == 0xA2;
  if (v2) {
    mesh.skipdma = 1u << 1 | 2u << 24;  // column 1, two channels
    mesh.hrc = 1u << 4;
    // The chip's own sizes as its registers state them: 64 KiB of input
    // memory in 16-bit units, 50 KiB of filter memory in units of 6.25 bytes.
    mesh.sram[0] = 32768;
    mesh.sram[1] = 8192;
  } else if (version.product_id == 0xB1) {
    // STSRAM, FSRAM, TSRAM and EVSRAM words.
    mesh.sram[0] = 448;
    mesh.sram[1] = 8192;
    mesh.sram[2] = 892;
    mesh.sram[3] = 256;
    // This product stops here, so it has no NP registers and its skip-DMA and HRC words stay 0.
    return mesh;
  }
  // Every node but column 1, row 1 gets 4 NPs: 3 nodes, 12 entries, with kTnpB added on NP 0 only
  // for product 0xA2.
  for (uint8_t col = 1; col <= kColumns; ++col) {
    for (uint8_t row = 1; row <= kRows; ++row) {
      if (col == 1 && row == 1) continue;
      for (uint8_t id = 0; id < kNpsPerNode; ++id) {
        mesh.np_registers[hw::Ident(col, row, id)] = kNpTypes | (v2 && id == 0 ? kTnpB : 0);
      }
    }
  }
  return mesh;
}

void BoardModel::install_mesh(const MeshRegisters& mesh) {
  const uint32_t top = kTopLevel;
  const std::pair<uint32_t, uint32_t> words[] = {{0x50, mesh.grid},    {0x54, mesh.dma},     {0x58, mesh.extra},
                                                 {0x64, mesh.skipdma}, {0x68, mesh.hrc},     {0x70, mesh.sram[0]},
                                                 {0x74, mesh.sram[1]}, {0x78, mesh.sram[2]}, {0x7C, mesh.sram[3]}};
  for (const auto& word : words) registers_[top + word.first] = word.second;
  // Cached so configuration blocks can be checked against the mesh's skip-DMA channels.
  skipdma_ = mesh.skipdma;
  // Each NP's register word lands at address 0 of its NpRegisters memory, where configuration
  // reads find it.
  for (const auto& np : mesh.np_registers) set_np_memory(np.first, dma::Target::NpRegisters, 0, {np.second});
}

bool BoardModel::in_scratch(uint32_t address, size_t size) const {
  const uint64_t base = scratch_base_;
  // The sum is done in 64 bits so a range near the top of the address space cannot wrap back into
  // the window.
  return address >= base && uint64_t{address} + size <= base + memory_.size();
}

void BoardModel::serve_read(uint32_t address, void* buffer, size_t size) const {
  // admit runs before log, so a refused transfer is neither logged nor served; a ServedButReported
  // one is logged and performed, then throws.
  const bool reported = admit('r', address);
  log('r', address, size);
  read_into(address, buffer, size);
  if (reported) refuse("read served, then reported failed", address);
}

void BoardModel::serve_write(uint32_t address, const void* buffer, size_t size) {
  const bool reported = admit('w', address);
  log('w', address, size);
  write_from(address, buffer, size);
  if (reported) refuse("write served, then reported failed", address);
}

void BoardModel::read_into(uint32_t address, void* buffer, size_t size) const {
  if (in_scratch(address, size)) {
    std::memcpy(buffer, memory_.data() + (address - scratch_base_), size);
    return;
  }
  // A range that only partly lies in scratch also lands here and is treated as register words.
  if (address % kWordBytes != 0 || size % kWordBytes != 0) refuse("unaligned register read", address);
  auto* out = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < size; i += kWordBytes) {
    const uint32_t word = read_word(static_cast<uint32_t>(address + i));
    std::memcpy(out + i, &word, kWordBytes);
  }
}

void BoardModel::write_from(uint32_t address, const void* buffer, size_t size) {
  if (in_scratch(address, size)) {
    std::memcpy(memory_.data() + (address - scratch_base_), buffer, size);
    return;
  }
  if (address % kWordBytes != 0 || size % kWordBytes != 0) refuse("unaligned register write", address);
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (size_t i = 0; i < size; i += kWordBytes) {
    uint32_t word;
    std::memcpy(&word, in + i, kWordBytes);
    write_word(static_cast<uint32_t>(address + i), word);
  }
}

bool BoardModel::admit(char kind, uint32_t address) const {
  const char* refused = kind == 'r' ? "read failed" : "write failed";
  if (fail_) refuse(refused, address);
  if (!fail_after_) return false;
  // Counts down the served transfers. With inject_fault(Refused, 2), the first two pass, the third
  // throws, and the countdown is cleared so the fourth passes again.
  if (*fail_after_ > 0) {
    --*fail_after_;
    return false;
  }
  fail_after_.reset();
  // refuse never returns, so no case falls into the next; LinkDown also sets fail_, which makes
  // every later transfer throw.
  switch (fault_) {
    case Fault::Refused: refuse(refused, address);
    case Fault::LinkDown:
      fail_ = true;
      refuse(refused, address);
    case Fault::ServedButReported: return true;
  }
  return false;
}

void BoardModel::log(char kind, uint32_t address, size_t size) const {
  if (log_.size() < kMaxLoggedAccesses) log_.push_back({kind, address, size});
}

uint32_t BoardModel::peek(uint32_t address) const {
  if (in_scratch(address, kWordBytes)) return memory_word(address);
  const auto found = registers_.find(address);
  // Registers never written read as 0.
  return found == registers_.end() ? 0 : found->second;
}

// Bypasses write_word, so poking an engine register does not start that engine and the
// clock-change address is stored as a plain value.
void BoardModel::poke(uint32_t address, uint32_t value) {
  if (in_scratch(address, kWordBytes)) {
    set_memory_word(address, value);
  } else {
    registers_[address] = value;
  }
}

uint32_t BoardModel::read_word(uint32_t address) const {
  if (address == kClockChange) {
    // A stalled clock change reports busy on every poll.
    if (stall_clock_) return 1;
    if (clock_busy_reads_ > 0) {
      --clock_busy_reads_;
      return 1;
    }
    return 0;
  }
  return peek(address);
}

void BoardModel::write_word(uint32_t address, uint32_t value) {
  EngineKind kind;
  uint32_t base;
  // Engine windows are tested first; write_engine_register stores the value itself.
  if (engine_register(address, &kind, &base)) {
    write_engine_register(kind, base, address - base, value);
    return;
  }
  if (address == kClockChange) {
    // The change takes one poll to complete.
    if (value & 1u) clock_busy_reads_ = 1;
    return;
  }
  registers_[address] = value;
}

uint32_t BoardModel::memory_word(uint32_t address) const {
  // Unlike the host path's faults, DMA accesses outside scratch throw at once.
  if (!in_scratch(address, kWordBytes)) refuse("DMA access outside the scratch memory", address);
  uint32_t word;
  std::memcpy(&word, memory_.data() + (address - scratch_base_), kWordBytes);
  return word;
}

void BoardModel::set_memory_word(uint32_t address, uint32_t value) {
  if (!in_scratch(address, kWordBytes)) refuse("DMA access outside the scratch memory", address);
  std::memcpy(memory_.data() + (address - scratch_base_), &value, kWordBytes);
}

uint32_t BoardModel::np_key(const hw::Ident& np, dma::Target target) {
  // The same key that write_blocks uses as h0, so set_np_memory and configuration transfers reach
  // one memory.
  return testing::header0(np, target);
}

std::vector<uint32_t> BoardModel::np_memory(const hw::Ident& np, dma::Target target, uint16_t address,
                                                uint32_t count) const {
  // Unwritten words, and every word of a target never written, read as 0.
  std::vector<uint32_t> words(count, 0);
  const auto memory = np_memory_.find(np_key(np, target));
  if (memory == np_memory_.end()) return words;
  for (uint32_t i = 0; i < count; ++i) {
    const auto found = memory->second.find(address + i);
    if (found != memory->second.end()) words[i] = found->second;
  }
  return words;
}

void BoardModel::set_np_memory(const hw::Ident& np, dma::Target target, uint16_t address,
                                   const std::vector<uint32_t>& words) {
  std::map<uint32_t, uint32_t>& memory = np_memory_[np_key(np, target)];
  for (uint32_t i = 0; i < words.size(); ++i) memory[address + i] = words[i];
}

uint32_t BoardModel::np_word(uint32_t header, uint32_t address) const {
  const auto memory = np_memory_.find(header);
  if (memory == np_memory_.end()) return 0;
  const auto found = memory->second.find(address);
  return found == memory->second.end() ? 0 : found->second;
}

size_t BoardModel::accesses_between(uint32_t from, uint32_t to) const {
  return std::count_if(log_.begin(), log_.end(), [&](const Access& a) {
    // Counts overlaps with [from, to): a 4-byte access at 0x100 counts for [0x103, 0x104) but not
    // for [0x104, 0x108).
    return uint64_t{a.address} + a.size > from && a.address < to;
  });
}

}  // namespace lumeq
