#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "device/board_fixture.h"
#include "device/dma_engine_ops.h"
#include "device/program_fixture.h"
#include "model/helpers.h"
#include "program/dma_config_ops.h"
#include "program/dma_desc_ops.h"

namespace lumeq {
namespace {

using device_test::BoardFixture;
using test::expect_error;

std::string overflow(const std::string& value, int width) {
  return "Attempted to write value " + value + " into a " + std::to_string(width) +
         "-bit field, which will cause an overflow.";
}

class DmaEngine : public ::testing::Test, public BoardFixture {};

TEST_F(DmaEngine, RingWrapsAfterItsLastSlot) {
  dma::alloc_dma_descriptors(&config.engine, &memory, 2);
  dma::configure_descriptors_buffer(&board, config.engine, 2);
  EXPECT_EQ(config_reg(dma::DMA_DESC_BUFFER), config.engine.descriptors_address);
  EXPECT_EQ(config_reg(dma::DMA_DESC_CFG), 1u << 16 | 1u);

  const std::vector<uint32_t> descriptor(8, 0xAB);
  // Write index 0: the next descriptor goes to slot 1, then back to slot 0.
  EXPECT_EQ(dma::enqueue_descriptor(&board, config.engine, descriptor), config.engine.descriptors_address + 32);
  EXPECT_EQ(config_reg(dma::DMA_DESC_INDEX) >> 16 & 0xFF, 1u);
  EXPECT_EQ(dma::enqueue_descriptor(&board, config.engine, descriptor), config.engine.descriptors_address);
  EXPECT_EQ(config_reg(dma::DMA_DESC_INDEX) >> 16 & 0xFF, 0u);
  EXPECT_EQ(board.peek(config.engine.descriptors_address + 28), 0xABu);
  // The extra slot lies right after the ring.
  dma::enqueue_extra_descriptor(&board, config, std::vector<uint32_t>(8, 0xCD));
  EXPECT_EQ(board.peek(config.engine.descriptors_address + 64), 0xCDu);
}

TEST_F(DmaEngine, FieldsTooWideAreRefusedBeforeAnyWrite) {
  struct Case {
    std::function<void()> call;
    std::string value;
    int width;
  };
  dma::Engine huge(config.engine.register_base, 1024, 4);
  const Case cases[] = {
      {[&] { dma::configure_descriptors_buffer(&board, config.engine, 257); }, "256", 8},
      {[&] { dma::configure_descriptors_buffer(&board, config.engine, 0); }, "4294967295", 8},
      {[&] { dma::configure_descriptors_buffer(&board, huge, 2); }, "32", 5},
      {[&] { dma::set_output_buffer_clear(&board, events, 0xFFFFFFFFu); }, "1073741824", 28},
      {[&] { dma::prepare_engine_multi_pass(&board, events, 0, 0, 256); }, "256", 8},
  };
  for (const Case& c : cases) {
    board.clear_accesses();
    expect_error<std::runtime_error>(c.call, overflow(c.value, c.width));
    size_t writes = 0;
    for (const auto& access : board.accesses()) writes += access.kind == 'w';
    EXPECT_EQ(writes, 0u) << c.value;
  }
}

TEST_F(DmaEngine, RegisterBitsTable) {
  const uint32_t cfg = events.engine.register_base + dma::DMA_BUFFER_END_CFG;
  struct Case {
    std::function<void()> call;
    uint32_t before, after;
  };
  const Case cases[] = {
      {[&] { dma::mask_interrupts(&board, events.engine.register_base, true); }, 0xFFF0FFFE, 0xFFF7FFFE},
      {[&] { dma::mask_interrupts(&board, events.engine.register_base, false); }, 0x00000002, 0x000E0002},
      {[&] { dma::toggle_pipeline(&board, events, true); }, 0x00000200, 0x00000100},
      {[&] { dma::toggle_pipeline(&board, events, false); }, 0x00000300, 0x00000000},
      {[&] { dma::toggle_buffer_timer(&board, events.engine, true); }, 0x00010000, 0x00012000},
      {[&] { dma::toggle_buffer_timer(&board, events.engine, false); }, 0xFFFFFFFE, 0xFFFFDFFE},
  };
  // Bit 0 is a command (clear the interrupts): the states below keep it 0.
  for (const Case& c : cases) {
    board.poke(cfg, c.before);
    c.call();
    EXPECT_EQ(board.peek(cfg), c.after) << std::hex << c.before;
  }
  board.poke(cfg, 0x2000);
  EXPECT_TRUE(dma::is_buffer_timer_enabled(&board, events));

  dma::set_output_buffer_clear(&board, events, 0);
  EXPECT_EQ(event_reg(dma::DMA_OB_CLEAR), 0u);
  dma::set_output_buffer_clear(&board, events, 5);
  EXPECT_EQ(event_reg(dma::DMA_OB_CLEAR), 0x80000002u);

  board.poke(config.engine.register_base + dma::DMA_EXTRA_DESC, 0xC8);
  dma::toggle_extra_descriptors(&board, config, true);
  EXPECT_EQ(config_reg(dma::DMA_EXTRA_DESC), 0x10C8u);

  board.poke(events.engine.register_base + dma::DMA_JOB_STATUS, 0xBEEF0123);
  EXPECT_EQ(dma::get_last_job_id_processed(&board, events), 0xBEEF);
}

TEST_F(DmaEngine, InitialisationsSetTheirControlBits) {
  board.poke(events.engine.register_base + dma::DMA_CTRL, 0x7C000100);
  dma::init_default_dma(&board, events.engine, 4, true);
  // Reset value 0x200, then bits 24, 25 and 31, and the disable's bit 10.
  EXPECT_EQ(event_reg(dma::DMA_CTRL), 0x83000600u);
  EXPECT_EQ(event_reg(dma::DMA_DESC_CFG), 3u << 16 | 1u);
  EXPECT_EQ(event_reg(dma::DMA_BUFFER_END_CFG) >> 16 & 0xF, 0xEu);

  dma::prepare_engine_multi_pass(&board, events, 0x24000400, 0x24000500, 3);
  EXPECT_EQ(event_reg(dma::DMA_MULTIPASS), 0x10031u);
  EXPECT_EQ(event_reg(dma::DMA_PASS_DESC), 0x03030000u);
  EXPECT_EQ(event_reg(dma::DMA_MP_DESC_ADDR), 0x24000400u);
  EXPECT_EQ(event_reg(dma::DMA_MP_DESC_ADDR_2), 0x24000400u);
  EXPECT_EQ(event_reg(dma::DMA_MP_SCRATCH), 0x24000500u);
  EXPECT_EQ(event_reg(dma::DMA_BUFFER_END_CFG) >> 16 & 0xF, 0x7u);
  EXPECT_EQ(event_reg(dma::DMA_CTRL) >> 8 & 1, 0u);
}

TEST_F(DmaEngine, ConfigurationOfSingleAndMultiPassPrograms) {
  using device_test::Program;
  device_test::ProgramPlan plan;
  const Program single(plan);
  dma::alloc_dma_descriptors(&config.engine, &memory, 2);
  dma::init_config_dma(&board, config, single.info);
  EXPECT_EQ(config_reg(dma::DMA_DESC_CFG), 1u << 16 | 1u);
  EXPECT_EQ(config_reg(dma::DMA_MULTIPASS), 0u);
  EXPECT_EQ(config_reg(dma::DMA_PASS_MODE), 0u);
  EXPECT_EQ(config_reg(dma::DMA_CTRL) >> 24, 0x82u);
  EXPECT_EQ(config_reg(dma::DMA_BUFFER_END_CFG) >> 13 & 1, 1u) << "configuration clock counter on";
  const uint32_t block[3] = {0, 1u << 16, 7};
  dma::dma_config_write(block, 3, config, &external, &board, true);
  EXPECT_EQ(dma::read_buffer_timer(&board, config.engine), 1000u) << "the board counted the descriptor";

  plan.passes = 2;
  plan.descriptors_per_pass = 100;
  const Program multi(plan);
  dma::init_config_dma(&board, config, multi.info);
  EXPECT_EQ(config_reg(dma::DMA_DESC_CFG), 199u << 16 | 1u);
  EXPECT_EQ(config_reg(dma::DMA_MULTIPASS), 1u);
  EXPECT_EQ(config_reg(dma::DMA_PASS_DESC), 100u);
  EXPECT_EQ(config_reg(dma::DMA_PASS_MODE), 0x60u);
  EXPECT_EQ(config_reg(dma::DMA_EXTRA_DESC), 199u);
  EXPECT_EQ(config_reg(dma::DMA_MP_CFG), 2u);
  EXPECT_EQ(config_reg(dma::DMA_BUFFER_END_CFG) >> 16 & 0xF, 0x7u);

  plan.descriptors_per_pass = 129;
  const Program too_many(plan);
  board.clear_accesses();
  expect_error<std::runtime_error>([&] { dma::init_config_dma(&board, config, too_many.info); },
                                   overflow("257", 8));
  EXPECT_TRUE(board.accesses().empty());
}

TEST_F(DmaEngine, ConfigurationWriteThenReadThroughTheBoard) {
  dma::alloc_dma_descriptors(&config.engine, &memory, 2);
  dma::init_default_dma(&board, config.engine, 2, false);
  const hw::Ident np{1, 2, 1};
  std::vector<uint32_t> block(2 + 5);
  dma::format_config_header(block.data(), np, dma::Target::NpRegisters, 5, 3, false);
  for (uint32_t i = 0; i < 5; ++i) block[2 + i] = 100 + i;
  const auto before = memory.report().first;
  dma::dma_config_write(block.data(), 7, config, &external, &board, true);
  EXPECT_EQ(memory.report().first, before) << "the device copy is released";
  EXPECT_EQ(board.np_memory(np, dma::Target::NpRegisters, 3, 5), std::vector<uint32_t>({100, 101, 102, 103, 104}));
  EXPECT_EQ(config_reg(dma::DMA_CTRL) >> 8 & 1, 0u) << "the engine is disabled again";
  EXPECT_EQ(config_reg(dma::DMA_BUFFER_END), 0u) << "interrupts cleared";

  uint32_t header[2];
  dma::format_config_header(header, np, dma::Target::NpRegisters, 4, 4, false);
  std::vector<uint32_t> out(4);
  dma::dma_config_read(out.data(), 4, header, config, &memory, &board, true);
  EXPECT_EQ(out, std::vector<uint32_t>({101, 102, 103, 104}));
  EXPECT_EQ(memory.report().first, before);

  // Without waiting the copy stays tracked under the host buffer.
  dma::dma_config_write(block.data(), 7, config, &external, &board, false);
  EXPECT_NO_THROW(external.tracked(block.data()));
}

TEST_F(DmaEngine, ConfigurationReadSizeLimit) {
  BoardFixture big(SimulatedBoard::Options{Proto_v2, "big", 1u << 20});
  dma::alloc_dma_descriptors(&big.config.engine, &big.memory, 2);
  dma::init_default_dma(&big.board, big.config.engine, 2, false);
  uint32_t header[2] = {0, 0};
  std::vector<uint32_t> out(16383);
  EXPECT_NO_THROW(dma::dma_config_read(out.data(), 16382, header, big.config, &big.memory, &big.board, true));
  const auto before = big.memory.report();
  expect_error<std::runtime_error>(
      [&] { dma::dma_config_read(out.data(), 16383, header, big.config, &big.memory, &big.board, true); },
      "Unsupported buffer size in config read");
  EXPECT_EQ(big.memory.report(), before);
}

TEST_F(DmaEngine, MultiPassStartWaitsForTheFirstBurst) {
  // A ring of one pass of two descriptors on an initialised engine.
  dma::alloc_dma_descriptors(&config.engine, &memory, 2);
  dma::init_default_dma(&board, config.engine, 2, false);
  dma::mask_interrupts(&board, config.engine.register_base, true);
  board.poke(config.engine.register_base + dma::DMA_PASS_DESC, 2);
  board.poke(config.engine.register_base + dma::DMA_MULTIPASS, 1);
  dma::enable_config_dma_multipass(&board, config);
  EXPECT_EQ(config_reg(dma::DMA_DESC_INDEX), 0x00FE00FFu);
  EXPECT_EQ(config_reg(dma::DMA_CTRL) >> 8 & 1, 1u) << "the engine keeps replaying";
  EXPECT_EQ(config_reg(dma::DMA_BUFFER_END), 0u);
}

// A configuration block of three register words for one NP, and the set-up
// a configuration engine has between programs: a ring of two slots, idle.
struct WaitedWrite {
  static constexpr uint32_t kWords = 5;
  WaitedWrite() {
    dma::format_config_header(block, np, dma::Target::NpRegisters, kWords - 2, 0, false);
    dma::alloc_dma_descriptors(&f.config.engine, &f.memory, 2);
    dma::init_temporary_config_dma(&f.board, f.config, 2);
  }
  void send() { dma::dma_config_write(block, kWords, f.config, &f.external, &f.board, true); }
  // A send that fails as `fault` says at its transfer `k`; the link is up
  // again afterwards.
  void fail_send(BoardModel::Fault fault, size_t k) {
    f.board.inject_fault(fault, k);
    EXPECT_THROW(send(), std::runtime_error);
    f.board.fail_transfers(false);
  }
  std::vector<uint32_t> delivered() const { return f.board.np_memory(np, dma::Target::NpRegisters, 0, kWords - 2); }
  uint32_t config_reg(uint32_t offset) const { return f.config_reg(offset); }
  // Whether the first access to the configuration engine since
  // clear_accesses() resets it (a whole write of its control register).
  bool starts_with_reset() const {
    const auto& log = f.board.accesses();
    const size_t first = first_engine_access();
    return first < log.size() && log[first].kind == 'w' &&
           log[first].address == f.config.engine.register_base + dma::DMA_CTRL;
  }
  // The index of the first access to the configuration engine's registers
  // since clear_accesses(): the first transfer of the request.
  size_t first_engine_access() const {
    const uint32_t base = f.config.engine.register_base;
    const auto& log = f.board.accesses();
    size_t i = 0;
    while (i < log.size() && (log[i].address < base || log[i].address >= base + 0x100)) ++i;
    return i;
  }

  BoardFixture f;
  const hw::Ident np{1, 2, 1};
  uint32_t block[kWords] = {0, 0, 21, 22, 23};
};

// Whichever transfer of a waited configuration request fails, and however
// (the link down from there to the end of the write, or the transfer served
// on the board and then reported failed), the write gives its device copy
// back and the next write first resets and re-arms the engine as its set-up
// did, then is delivered, leaving the ring as one request on a fresh set-up
// leaves it. When that next write fails too, at any of its transfers (its
// recovery's among them), the one after it still recovers. Nothing is
// inferred from the failed request: a request left published, and then a
// wrong guess of where the engine stands, would have the next one time out.
TEST_F(DmaEngine, AFailedConfigurationWriteIsRecoveredByTheNext) {
  WaitedWrite sound;
  sound.f.board.clear_accesses();
  sound.send();
  const size_t transfers = sound.f.board.accesses().size();
  // Before it, the device copy of the block is made: a failure there leaves
  // the engine as it was.
  const size_t request = sound.first_engine_access();
  ASSERT_EQ(sound.delivered(), std::vector<uint32_t>({21, 22, 23}));
  // A write that recovers first: the set-up's transfers, then the write's.
  WaitedWrite probe;
  probe.fail_send(BoardModel::Fault::Refused, transfers - 1);
  probe.f.board.clear_accesses();
  probe.send();
  const size_t recovering = probe.f.board.accesses().size();
  ASSERT_GT(recovering, transfers);
  ASSERT_TRUE(probe.starts_with_reset());

  for (const BoardModel::Fault fault : {BoardModel::Fault::LinkDown, BoardModel::Fault::ServedButReported}) {
    for (size_t k = request; k < transfers; ++k) {
      // j: the transfer of the next write that fails too; `recovering`: none.
      for (size_t j = 0; j <= recovering; ++j) {
        SCOPED_TRACE(std::to_string(static_cast<int>(fault)) + " at " + std::to_string(k) + ", then " +
                     std::to_string(j));
        WaitedWrite w;
        const uint32_t in_use = w.f.memory.report().first;
        w.fail_send(fault, k);
        EXPECT_EQ(w.f.memory.report().first, in_use);
        if (j < recovering) w.fail_send(fault, j);
        EXPECT_EQ(w.f.memory.report().first, in_use);
        w.f.board.set_np_memory(w.np, dma::Target::NpRegisters, 0, {0, 0, 0});
        w.f.board.clear_accesses();
        EXPECT_NO_THROW(w.send());
        EXPECT_EQ(w.delivered(), std::vector<uint32_t>({21, 22, 23}));
        EXPECT_TRUE(w.starts_with_reset());
        EXPECT_EQ(w.f.board.accesses().size(), recovering);
        EXPECT_EQ(w.config_reg(dma::DMA_DESC_INDEX), probe.config_reg(dma::DMA_DESC_INDEX));
        EXPECT_EQ(w.config_reg(dma::DMA_CTRL), probe.config_reg(dma::DMA_CTRL));
        EXPECT_EQ(w.f.memory.report().first, in_use);
        // Recovered: the write after it needs no reset.
        w.f.board.clear_accesses();
        w.send();
        EXPECT_EQ(w.f.board.accesses().size(), transfers);
      }
    }
  }
}

// A stalled engine times out; the failed request is reset away at once, and
// once the engine runs again the next request re-arms it and is seen.
TEST_F(DmaEngine, StalledConfigurationTimesOutAndIsResetAway) {
  WaitedWrite w;
  const uint32_t in_use = w.f.memory.report().first;
  w.f.board.stall_dma(true);
  const int64_t start = time_ms();
  expect_error<std::runtime_error>([&] { w.send(); }, "Timed out while processing dma configuration request");
  EXPECT_GT(time_ms() - start, 5000);
  EXPECT_EQ(w.config_reg(dma::DMA_CTRL), 0x200u) << "reset";
  EXPECT_EQ(w.config_reg(dma::DMA_DESC_INDEX), 0u) << "reset";
  EXPECT_EQ(w.f.memory.report().first, in_use);
  w.f.board.stall_dma(false);
  w.f.board.clear_accesses();
  w.send();
  EXPECT_TRUE(w.starts_with_reset());
  EXPECT_EQ(w.delivered(), std::vector<uint32_t>({21, 22, 23}));
  EXPECT_EQ(w.config_reg(dma::DMA_DESC_INDEX) >> 16 & 0xFF, 1u);
}

}  // namespace
}  // namespace lumeq
