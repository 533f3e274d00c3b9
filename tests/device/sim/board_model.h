// A board that exists only in memory: a register file, a scratch memory
// window, DMA engines that complete their descriptor rings at once, NP
// memories reached by configuration transfers and the SoC clock registers.
// It lets the runtime be exercised without hardware.
//
// It shares with the library only what a real board shares with its host
// software: the addresses of the register map. It knows its own memory map
// from its version, and it reads configuration block headers from the
// header table rather than through the runtime's header writer, so a fault
// in either shows up as a refused or misplaced transfer instead of agreeing
// with itself. The host side, the driver that reaches it, is SimulatedBoard.
//
// The engines keep the DMA contract of the register tables, as hardware
// would: an engine takes descriptors only once initialised (control bits 25
// and 31 set, 26-30 clear) and enabled; a configuration write is split into
// blocks by each header's size field (16-word units with the XL bit, the
// rest of the descriptor for a size of 0); interrupts are raised only where
// unmasked; an input engine with pipelining off takes its next job only
// after the last one was acknowledged; a multi-pass configuration ring is
// replayed pass by pass at set-up and for every input, with its extra
// descriptor after the last pass while extra descriptors are on; a skip
// DMA has only the channels its mesh word names; an event input is a whole
// number of two-word events inside the scratch memory; a block header has
// no reserved bit set and at most one NP selected. What hardware would
// refuse is recorded in faults() and the descriptor is left unfinished.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mapping/hw_ident.h"
#include "mapping/hw_version.h"
#include "program/dma_target.h"

namespace lumeq {

class BoardModel {
 public:
  // The mesh-information registers (top-level offsets 0x50 to 0x7C) and the
  // first configuration register of each NP, as mesh discovery reads them.
  struct MeshRegisters {
    uint32_t grid = 0;     // 0x50: rows, columns, first columns of rows 1 and 2
    uint32_t dma = 0;      // 0x54: NPs per node, DMA node and engine ids
    uint32_t extra = 0;    // 0x58: extra node, last column of the last row
    uint32_t skipdma = 0;  // 0x64: skip-DMA columns and channels
    uint32_t hrc = 0;      // 0x68: HRC installed (bit 4), with LUT (bit 6)
    uint32_t sram[4] = {0, 0, 0, 0};  // 0x70 to 0x7C
    std::map<hw::Ident, uint32_t> np_registers;

    // A small mesh of the version's IP generation: the DMA node at column 1,
    // row 1 (reserved), NPs at every other node of a 2 x 2 grid, 4 per node.
    static MeshRegisters for_version(const HwVersion& version);
  };

  struct Options {
    HwVersion version = Proto_v2;  // all zero: the board has no version register
    std::string desc = "Simulated board";
    uint32_t scratch_size = 1u << 20;  // at most the memory map's window
    // Added to an engine's buffer timer for every descriptor it processes
    // while its timer is on.
    uint32_t cycles_per_descriptor = 1000;
    // The default: MeshRegisters::for_version(version).
    std::optional<MeshRegisters> mesh;
  };

  // One transfer as the transport saw it.
  struct Access {
    char kind;  // 'r' or 'w'
    uint32_t address;
    size_t size;
  };

  // Called for each descriptor an input engine takes: the board, whether the
  // engine is the HRC one, and the descriptor words.
  using InputHandler = std::function<void(BoardModel&, bool hrc, const std::vector<uint32_t>&)>;

  explicit BoardModel(const Options& options);
  virtual ~BoardModel() = default;

  // The scratch memory window as the board's memory map places it.
  uint32_t scratch_base() const { return scratch_base_; }
  uint32_t scratch_bytes() const { return static_cast<uint32_t>(memory_.size()); }

  // One transfer from the host, recorded and refused (std::runtime_error)
  // where the board cannot serve it.
  void serve_read(uint32_t address, void* buffer, size_t size) const;
  void serve_write(uint32_t address, const void* buffer, size_t size);

  // A configuration block as it reached an NP memory: header word 0 (the
  // NP and target), start address, payload, and the pass of the replayed
  // ring it belonged to (-1 outside a multi-pass replay).
  struct Delivery {
    uint32_t header;
    uint16_t address;
    std::vector<uint32_t> words;
    int pass;
  };
  const std::vector<Delivery>& deliveries() const { return deliveries_; }
  void clear_deliveries() { deliveries_.clear(); }
  // What the board refused, in order; empty while the runtime kept the
  // contract.
  const std::vector<std::string>& faults() const { return faults_; }

  // Direct access for tests, not recorded and not logged.
  uint32_t peek(uint32_t address) const;
  void poke(uint32_t address, uint32_t value);
  // The memory of one NP target as configuration transfers see it.
  std::vector<uint32_t> np_memory(const hw::Ident& np, dma::Target target, uint16_t address, uint32_t count) const;
  void set_np_memory(const hw::Ident& np, dma::Target target, uint16_t address, const std::vector<uint32_t>& words);
  // One word of the NP memory that blocks with header word 0 `header` reach.
  uint32_t np_word(uint32_t header, uint32_t address) const;

  // Engines take descriptors but never finish them.
  void stall_dma(bool stall) { stall_dma_ = stall; }
  // Clock changes stay in progress.
  void stall_clock_change(bool stall) { stall_clock_ = stall; }
  // How a transfer fails: refused before it reaches the board (only that
  // one), the link going down (that one and every later one until
  // fail_transfers(false)), or carried out on the board and then reported
  // failed to the host. Each throws std::runtime_error on the host side.
  enum class Fault { Refused, LinkDown, ServedButReported };
  // Every transfer throws std::runtime_error: the link is down (true) or up.
  void fail_transfers(bool fail) { fail_ = fail; }
  // The transfer after the next `served` ones fails as `fault` says.
  void inject_fault(Fault fault, size_t served) {
    fail_after_ = served;
    fault_ = fault;
  }
  void fail_transfer_after(size_t served) { inject_fault(Fault::Refused, served); }
  void on_input_descriptor(InputHandler handler) { input_handler_ = std::move(handler); }

  // The first 65536 transfers since the last clear_accesses(); later ones
  // are not kept (busy polling would otherwise fill the memory).
  const std::vector<Access>& accesses() const { return log_; }
  // Transfers that touched [from, to).
  size_t accesses_between(uint32_t from, uint32_t to) const;
  void clear_accesses() { log_.clear(); }

 private:
  enum class EngineKind { Config, Event, Hrc };
  struct EngineState {
    uint32_t done = 0;          // index of the last slot processed
    bool unacknowledged = false;  // a finished job whose interrupt is not cleared
    bool multi_pass_started = false;  // the multi-pass set-up has run since the last reset
  };

  bool in_scratch(uint32_t address, size_t size) const;
  // Throws when this transfer is refused (counts down inject_fault); true
  // when it is to be served and then reported failed.
  bool admit(char kind, uint32_t address) const;
  void read_into(uint32_t address, void* buffer, size_t size) const;
  void write_from(uint32_t address, const void* buffer, size_t size);
  void log(char kind, uint32_t address, size_t size) const;
  uint32_t read_word(uint32_t address) const;
  void write_word(uint32_t address, uint32_t value);
  bool engine_register(uint32_t address, EngineKind* kind, uint32_t* base) const;
  void write_engine_register(EngineKind kind, uint32_t base, uint32_t offset, uint32_t value);
  void run_engine(EngineKind kind, uint32_t base);
  bool engine_ready(EngineKind kind, uint32_t base);
  std::vector<uint32_t> descriptor_at(uint32_t base, uint32_t slot) const;
  void run_input_descriptor(EngineKind kind, uint32_t base, const std::vector<uint32_t>& desc);
  bool event_buffer_whole(const std::vector<uint32_t>& desc);
  void replay_config_ring(bool extra);
  void raise(uint32_t base, bool burst_done);
  void fault(const char* format, uint32_t value);
  void run_config_descriptor(const std::vector<uint32_t>& desc);
  void write_blocks(uint32_t source, uint32_t length);
  bool to_missing_skip_channel(uint32_t h0, uint32_t start) const;
  void read_block(uint32_t source, uint32_t destination);
  bool unreadable_header(uint32_t h0, uint32_t h1);
  uint32_t memory_word(uint32_t address) const;
  void set_memory_word(uint32_t address, uint32_t value);
  static uint32_t np_key(const hw::Ident& np, dma::Target target);

  static constexpr uint32_t kTopLevel = 0xFCC00000u;  // the top-level register block
  void install_mesh(const MeshRegisters& mesh);

  uint32_t scratch_base_;
  uint32_t cycles_per_descriptor_;
  std::vector<uint8_t> memory_;
  mutable std::map<uint32_t, uint32_t> registers_;
  std::map<EngineKind, EngineState> engines_;
  std::map<uint32_t, std::map<uint32_t, uint32_t>> np_memory_;  // header word 0 -> address -> word
  uint32_t skipdma_ = 0;  // the mesh's skip-DMA word: columns and channels
  mutable uint32_t clock_busy_reads_ = 0;
  bool stall_dma_ = false;
  bool stall_clock_ = false;
  mutable bool fail_ = false;
  mutable std::optional<size_t> fail_after_;
  Fault fault_ = Fault::Refused;
  InputHandler input_handler_;
  std::vector<Delivery> deliveries_;
  std::vector<std::string> faults_;
  int pass_ = -1;  // pass of the ring being replayed
  mutable std::vector<Access> log_;
};

}  // namespace lumeq
