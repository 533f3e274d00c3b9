// A simulated board with the device-side managers over its scratch window.
#pragma once

#include "device/dma_engine.h"
#include "device/external_mem_mgr.h"
#include "device/memory_mgr.h"
#include "device/top_level_regs.h"
#include "device/sim/simulated_board.h"

namespace lumeq {
namespace device_test {

// Members are initialised in declaration order, and each depends on those above it: the managers
// use the board's scratch window, and the engines use the board's top-level registers, so
// reordering these fields breaks construction.
struct BoardFixture {
  explicit BoardFixture(const SimulatedBoard::Options& options = SimulatedBoard::Options())
      : board(options),
        memory(board.scratch_memory(), board.scratch_size()),
        external(&memory, &board),
        config{dma::Engine(board.top_level_reg() + TOP_CONFIG_DMA, 32, 4)},
        events(dma::Engine(board.top_level_reg() + TOP_EVENT_DMA, 32, 4)),
        hrc(dma::Engine(board.top_level_reg() + TOP_HRC_DMA, 64, 4)) {}

  // Both helpers read a register at an offset from the engine's register base through the board's
  // peek.
  uint32_t config_reg(uint32_t offset) const { return board.peek(config.engine.register_base + offset); }
  uint32_t event_reg(uint32_t offset) const { return board.peek(events.engine.register_base + offset); }

  SimulatedBoard board;
  MemoryMgr memory;
  ExternalMemoryMgr external;
  dma::Config config;
  dma::Event events;
  dma::Hrc hrc;
};

}  // namespace device_test
}  // namespace lumeq
