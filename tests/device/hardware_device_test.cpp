/*
 * Tests HardwareDevice against SimulatedBoard, which logs every register access and lets a test
 * poke and peek memory or inject DMA stalls and transfer failures. The tests cover version
 * detection, refusal of first Quill silicon, construction cost, the scratch allocator, clock
 * counters across the DMA engines, NP register reads without a loaded program and their cleanup on
 * failure, the NP reset pulse, and dequantize without a program. Tests that reach inner state
 * downcast the device to HardwareDeviceImpl.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "device/dma_registers.h"
#include "device/hardware_device_impl.h"
#include "device/top_level_regs.h"
#include "device/sim/simulated_board.h"
#include "program/dma_target.h"

namespace lumeq {
namespace {

using test::expect_error;

SimulatedBoard::Options board_options(HwVersion version, const char* desc = "Simulated board") {
  SimulatedBoard::Options options;
  options.version = version;
  options.desc = desc;
  return options;
}

TEST(HardwareVersion, FromTheRegisterOrTheDescription) {
  struct Case {
    HwVersion reg;
    const char* desc;
    HwVersion expected;
  };
  // A nonzero version register wins even over a description that names another board. A zero
  // register falls back to a description containing Quill_v2, and otherwise stays at the default
  // version.
  const Case cases[] = {
      {Proto_v2, "any", Proto_v2},
      {Wisp_FPGA, "Quill_v2 board", Wisp_FPGA},
      {HwVersion{}, "PCIe Quill_v2 board", Quill_v2},
      {HwVersion{}, "board", HwVersion{}},
  };
  for (const Case& c : cases) {
    SimulatedBoard board(board_options(c.reg, c.desc));
    EXPECT_EQ(read_hw_version(board), c.expected) << c.desc;
    // The free function and the device built on the board must agree on every case.
    EXPECT_EQ(HardwareDevice::create(&board)->version(), c.expected) << c.desc;
  }
}

TEST(HardwareDevice, FirstQuillSiliconIsRefused) {
  SimulatedBoard board(board_options(HwVersion{}, "Quill_v1 USB"));
  expect_error<std::runtime_error>([&] { HardwareDevice::create(&board); },
                                   "Quill_v1 is not supported on this version. Please install lumeq 2.0.5 instead.");
}

TEST(HardwareDevice, ConstructionReadsOnlyTheVersion) {
  SimulatedBoard board;
  board.clear_accesses();
  auto device = HardwareDevice::create(&board);
  // Creating a device costs exactly one access, on the top-level register.
  ASSERT_EQ(board.accesses().size(), 1u);
  EXPECT_EQ(board.accesses()[0].address, board.top_level_reg());
  EXPECT_EQ(device->memory(), std::make_pair(0u, 0u));
  EXPECT_STREQ(device->desc(), "Simulated board");
  EXPECT_EQ(device->driver(), &board);
  EXPECT_EQ(device->program().first, nullptr);
  EXPECT_FALSE(device->learn_enabled());
}

TEST(HardwareDevice, ScratchMemory) {
  SimulatedBoard board;
  auto device = HardwareDevice::create(&board);
  const uint32_t a = device->scratch_alloc(6);
  const uint32_t b = device->scratch_alloc(4);
  EXPECT_EQ(a, board.scratch_memory());
  // The 6-byte block takes 8 bytes of address space, so the second block starts at a + 8.
  EXPECT_EQ(b, a + 8);
  device->scratch_free(b);
  // The first value counts the bytes still requested (6). The second stays at the high mark 8 + 4
  // = 12 until reset_top_memory lowers it to current use.
  EXPECT_EQ(device->memory(), std::make_pair(6u, 12u));
  device->reset_top_memory();
  EXPECT_EQ(device->memory(), std::make_pair(6u, 6u));
}

TEST(HardwareDevice, ClockCounters) {
  SimulatedBoard board;
  auto device = HardwareDevice::create(&board);
  auto* impl = static_cast<HardwareDeviceImpl*>(device.get());
  const uint32_t top = board.top_level_reg();
  board.poke(top + TOP_EVENT_DMA + dma::DMA_BUFFER_TIMER, 70);
  board.poke(top + TOP_HRC_DMA + dma::DMA_BUFFER_TIMER, 90);
  board.poke(top + TOP_CONFIG_DMA + dma::DMA_BUFFER_TIMER, 5);
  // On Proto_v2 the clock counter comes from the HRC engine's timer (90), not the event engine's
  // timer (70).
  EXPECT_EQ(device->read_clock_counter(), 90u);
  EXPECT_EQ(device->read_config_clock_counter(), 5u);

  device->toggle_clock_counter(true);
  EXPECT_TRUE(impl->clock_counter_enabled());
  // Enabling the counters shows as 0x2000 in the HRC engine's end-config register.
  EXPECT_EQ(board.peek(top + TOP_HRC_DMA + dma::DMA_BUFFER_END_CFG), 0x2000u);
  // Something switched the timers off: the reset restores the chosen state.
  board.poke(top + TOP_EVENT_DMA + dma::DMA_BUFFER_END_CFG, 0);
  board.poke(top + TOP_HRC_DMA + dma::DMA_BUFFER_END_CFG, 0);
  impl->reset_clock_counter();
  EXPECT_TRUE(impl->clock_counter_enabled());
  EXPECT_EQ(board.peek(top + TOP_HRC_DMA + dma::DMA_BUFFER_END_CFG), 0x2000u);
}

// On Wisp_FPGA the counter reads the event engine's timer (3) while the HRC timer holds 1000.
// Creation, toggling, reset, an NP read and destruction must never touch the HRC register window.
TEST(HardwareDevice, SmallEditionNeverTouchesTheHrcEngine) {
  SimulatedBoard board(board_options(Wisp_FPGA));
  const uint32_t hrc = board.top_level_reg() + TOP_HRC_DMA;
  board.poke(hrc + dma::DMA_BUFFER_TIMER, 1000);
  board.poke(board.top_level_reg() + TOP_EVENT_DMA + dma::DMA_BUFFER_TIMER, 3);
  {
    auto device = HardwareDevice::create(&board);
    device->toggle_clock_counter(true);
    EXPECT_EQ(device->read_clock_counter(), 3u);
    static_cast<HardwareDeviceImpl*>(device.get())->reset_clock_counter();
    uint32_t regs[2];
    device->read_np_registers(regs, hw::Ident{1, 1, 0}, 2);
  }
  EXPECT_EQ(board.accesses_between(hrc, hrc + 0x100), 0u);
}

TEST(HardwareDevice, NpRegistersWithoutAProgramUseATemporaryRing) {
  SimulatedBoard board;
  auto device = HardwareDevice::create(&board);
  auto* impl = static_cast<HardwareDeviceImpl*>(device.get());
  const hw::Ident np{2, 3, 1};
  // Plants four words in the register space of NP (2, 3, 1); only the first three are read back.
  board.set_np_memory(np, dma::Target::NpRegisters, 0, {11, 22, 33, 44});
  const uint32_t kept = device->scratch_alloc(12);
  std::vector<uint32_t> regs(3);
  device->read_np_registers(regs.data(), np, 3);
  EXPECT_EQ(regs, std::vector<uint32_t>({11, 22, 33}));
  // With no program loaded, the read borrows a descriptor ring from scratch memory. Afterwards
  // only the 12 bytes of kept remain in use and the config engine's descriptor address is back to
  // 0.
  EXPECT_EQ(device->memory().first, 12u);
  EXPECT_EQ(impl->config_engine().engine.descriptors_address, 0u);
  device->scratch_free(kept);
  EXPECT_EQ(device->memory().first, 0u);
}

TEST(HardwareDevice, AFailedNpRegisterReadGivesItsRingBack) {
  struct Case {
    const char* name;
    void (*spoil)(BoardModel&, bool);
    const char* message;
  };
  const Case cases[] = {
      {"time-out", [](BoardModel& b, bool on) { b.stall_dma(on); },
       "Timed out while processing dma configuration request"},
      {"transfer", [](BoardModel& b, bool on) { b.fail_transfers(on); },
       "Simulated board: write failed at 0xfcc30000"},
  };
  // For each injected fault, a stalled DMA times out and a failing transfer reports the write.
  // Either way the ring is freed, the descriptor address is cleared, and the same read succeeds
  // once the fault is lifted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedBoard board;
    auto device = HardwareDevice::create(&board);
    auto* impl = static_cast<HardwareDeviceImpl*>(device.get());
    const hw::Ident np{2, 1, 0};
    board.set_np_memory(np, dma::Target::NpRegisters, 0, {7, 8});
    std::vector<uint32_t> regs(2);
    // The device's first read also writes the multi-pass registers back;
    // the failure is to hit the ring's own transfers.
    device->read_np_registers(regs.data(), np, 2);
    c.spoil(board, true);
    test::expect_error<std::runtime_error>([&] { device->read_np_registers(regs.data(), np, 2); }, c.message);
    EXPECT_EQ(device->memory().first, 0u);
    EXPECT_EQ(impl->config_engine().engine.descriptors_address, 0u);
    c.spoil(board, false);
    device->read_np_registers(regs.data(), np, 2);
    EXPECT_EQ(regs, std::vector<uint32_t>({7, 8}));
  }
}

TEST(HardwareDevice, NpResetPulse) {
  SimulatedBoard board;
  const uint32_t control = board.top_level_reg() + TOP_CONTROL;
  board.poke(control, 0x1402);
  board.clear_accesses();
  // The control register starts at 0x1402 so the pulse can be seen leaving the other bits alone.
  reset_nps_logic_and_cfg(&board);
  std::vector<uint32_t> writes;
  for (const auto& access : board.accesses()) {
    if (access.kind == 'w') writes.push_back(access.address);
  }
  // The pulse is exactly two writes, both to the control register, and nothing else is written.
  EXPECT_EQ(writes, std::vector<uint32_t>({control, control}));
  EXPECT_EQ(board.peek(control), 0x1002u) << "bits 8 and 10 cleared after the pulse";
}

TEST(HardwareDevice, DequantizeNeedsAProgram) {
  SimulatedBoard board;
  auto device = HardwareDevice::create(&board);
  auto raw = Dense::create(TensorType::int32, Shape{1, 1, 1}, Dense::Layout::RowMajor);
  // Dequantizing needs the loaded program's data, so with none it throws, and fetch() has nothing
  // to return.
  expect_error<std::runtime_error>([&] { device->dequantize(*raw); }, "Cannot dequantize without a program");
  EXPECT_EQ(device->fetch(), nullptr);
}

}  // namespace
}  // namespace lumeq
