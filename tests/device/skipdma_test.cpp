/*
 * Checks the skip-DMA helpers against a simulated board: how the continuation size is chosen,
 * which bits each channel register write changes, how unwaited register writes fill the external
 * arena, and how store and load channel pairs are set up from a loader program. ChannelFixture
 * gives each test its own configuration ring, so register writes can be either queued or waited
 * on. DeviceFixture drives the same path through program, set_batch_size and unprogram. In the
 * built programs the store endpoint is channel 0 and the load endpoint channel 1 of the same
 * processor, and both use skip id 7.
 */
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "device/board_fixture.h"
#include "device/dma_engine_ops.h"
#include "device/loader_fixture.h"
#include "device/skipdma.h"
#include "program/dma_desc_ops.h"

namespace lumeq {
namespace {

using device_test::BoardFixture;
using device_test::build_loader_program;
using device_test::DeviceFixture;
using device_test::LoaderPlan;
using device_test::SkipPlan;
using skipdma::Track;
using test::expect_error;

// The last field is the channel, as the program_ext_mem error text reports kLoad as "col 1, row 1,
// id 3, channel 1"; the store is on channel 0, so its register offsets equal its addresses.
const hw::Ident kStore(1, 1, 3, 0);
const hw::Ident kLoad(1, 1, 3, 1);

// Registers of channel c sit at c x 256 + offset.
uint16_t channel_register(const hw::Ident& np, uint16_t offset) {
  // For example, kLoad at offset 3 gives 1 x 256 + 3 = 0x103.
  return static_cast<uint16_t>(np.channel * 256 + offset);
}

// Fills the four fields these tests vary and leaves the rest of Track at its defaults; skip_id is
// 0 and buffer_words is 10 unless given.
Track track(bool temporal, uint8_t cont, uint8_t skip_id = 0, uint32_t words = 10) {
  Track t;
  t.tnp_b = temporal;
  t.cont_size = cont;
  t.skip_id = skip_id;
  t.buffer_words = words;
  return t;
}

TEST(SkipDma, ContinuationSize) {
  struct Case {
    bool temporal;
    uint8_t cont;
    bool pipeline;
    size_t batch;
    uint8_t expected;
  };
  // A nonzero cont comes back unchanged whatever the rest is; with cont 0, a pipelined batch above
  // 1 gives 3, while batch 1 or no pipelining gives 2.
  const Case cases[] = {
      {false, 0, true, 4, 3}, {false, 0, true, 8, 3}, {false, 0, true, 1, 2}, {false, 5, true, 4, 5},
      {false, 0, false, 8, 2}, {true, 5, true, 16, 5}, {true, 5, false, 1, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skipdma::cont_size(track(c.temporal, c.cont), c.pipeline, c.batch), c.expected)
        << c.temporal << " " << int{c.cont} << " " << c.pipeline << " " << c.batch;
  }
}

// A board with a configuration ring of its own for the channel writes.
struct ChannelFixture : BoardFixture {
  ChannelFixture() {
    // The 200 descriptors are allocated and the temporary config DMA is set up over them before
    // any writer can queue into the ring.
    dma::alloc_dma_descriptors(&config.engine, &memory, 200);
    dma::init_temporary_config_dma(&board, config, 200);
  }

  // wait chooses whether each write is waited on; unwaited writes add to queued and keep their
  // blocks in external memory, as the later tests check.
  skipdma::Writer writer(bool wait) { return {&config, &memory, &external, &board, wait, &queued}; }
  // A register of the np's channel, by its offset.
  uint32_t reg(const hw::Ident& np, uint16_t offset) const {
    return board.np_memory(np, dma::Target::SkipDmaRegisters, channel_register(np, offset), 1)[0];
  }

  uint32_t queued = 0;
};

TEST(SkipDma, StoreChannelRegistersAndBuffers) {
  ChannelFixture f;
  Track store = track(false, 0, 7, 10);
  store.info.ident = kStore;
  // The word is seeded with high bits set to show that the write keeps bits outside the
  // continuation field; the raw offset works because kStore is on channel 0.
  f.board.set_np_memory(kStore, dma::Target::SkipDmaRegisters, skipdma::STORE_CONT_SIZE, {0xABCDE123});
  const auto w = f.writer(true);
  const uint32_t before = f.memory.report().first;
  // Cont 0 with a pipelined batch of 4 gives 3 slots, and that count is passed on to size the
  // output buffer.
  EXPECT_EQ(skipdma::program_store_channel_cont_size(store, true, 4, w), 3);
  const uint32_t buffer = skipdma::program_store_channel_ob_buff_addr(3, store, w);
  skipdma::program_store_channel_rst_ctrl(store, w);
  skipdma::store_channel_enable_pld_clr(store, w);
  // Only the low 12 bits change: 0xABCDE123 becomes 0xABCDE003.
  EXPECT_EQ(f.reg(kStore, skipdma::STORE_CONT_SIZE), 0xABCDE003u);
  EXPECT_EQ(f.reg(kStore, skipdma::STORE_OUTPUT_BUFFER), buffer);
  EXPECT_EQ(f.reg(kStore, skipdma::STORE_RESET_CONTROL), 4u);
  // Bit 31 is set above the ten buffer words held in the low 28 bits.
  EXPECT_EQ(f.reg(kStore, skipdma::STORE_PAYLOAD_CLEAR), 0x8000000Au);
  // (40 + 32) x 3 bytes of slots; every waited block was released.
  EXPECT_EQ(f.memory.report().first - before, 216u);
  EXPECT_TRUE(f.external.register_blocks().empty());
  EXPECT_EQ(f.queued, 0u);

  Track wide = store;
  // 1 << 28 is one past the largest value a 28-bit field holds, so the write is refused with the
  // message below.
  wide.buffer_words = 1u << 28;
  expect_error<std::runtime_error>([&] { skipdma::store_channel_enable_pld_clr(wide, w); },
                                   "Attempted to write value 268435456 into a 28-bit field, which will cause an overflow.");
}

TEST(SkipDma, LoadChannelContinuationKeepsOtherBits) {
  ChannelFixture f;
  Track load = track(false, 1);
  load.info.ident = kLoad;
  // Raw address 0x103 is 1 x 256 + 3, and the check below only sees the seeded bits if that is the
  // load channel's continuation register.
  f.board.set_np_memory(kLoad, dma::Target::SkipDmaRegisters, 0x103, {0x12FF3456});
  EXPECT_EQ(skipdma::program_load_channel_cont_size(load, true, 16, f.writer(true)), 4);
  // With a returned size of 4, the byte in bits 16 to 23 goes from 0xFF to 0x03, one less than
  // that size, and every other bit stays.
  EXPECT_EQ(f.reg(kLoad, skipdma::LOAD_CONT_SIZE), 0x12033456u);
  // Unpipelined: the register is neither read nor written.
  f.board.clear_accesses();
  EXPECT_EQ(skipdma::program_load_channel_cont_size(load, false, 16, f.writer(true)), 2);
  EXPECT_TRUE(f.board.accesses().empty());
  // The refused value is 0 minus one in 32 bits, so this temporal track with cont 0 at batch 1
  // yields a size of 0.
  Track empty = track(true, 0);
  expect_error<std::runtime_error>(
      [&] { skipdma::program_load_channel_cont_size(empty, true, 1, f.writer(true)); },
      "Attempted to write value 4294967295 into a 8-bit field, which will cause an overflow.");
}

TEST(SkipDma, UnwaitedWritesStayInTheArenaUpToItsCapacity) {
  ChannelFixture f;
  const auto w = f.writer(false);
  // Each unwaited write holds three register blocks until reset, so 150 writes leave 450 blocks
  // and the next 0xc-byte allocation fails.
  for (int i = 0; i < 150; ++i) skipdma::write_reg(i, kStore, 0x20, w);
  EXPECT_EQ(f.external.register_blocks().size(), 450u);
  EXPECT_EQ(f.queued, 150u);
  expect_error<std::runtime_error>([&] { skipdma::write_reg(0, kStore, 0x20, w); },
                                   "Can't allocate 0xc bytes from external memory");
  // Resetting the external arena releases the blocks that the queued writes still hold.
  f.external.reset();
  EXPECT_TRUE(f.external.register_blocks().empty());
}

LoaderPlan with_channels(uint32_t passes) {
  // The store goes in the first pass and the load in the last, both with skip id 7; with one pass
  // they share it, and there are 8 descriptors per pass only when there are several passes.
  LoaderPlan plan;
  plan.passes.assign(passes, {});
  plan.stores.assign(passes, {});
  plan.loads.assign(passes, {});
  plan.stores[0] = {SkipPlan{kStore, false, 0, 7, 10}};
  plan.loads[passes - 1] = {SkipPlan{kLoad, false, 0, 7, 0}};
  plan.descriptors_per_pass = passes > 1 ? 8 : 0;
  return plan;
}

TEST(SkipDma, ProgramExtMemQueuesFiveWritesForAStoreAndALoad) {
  ChannelFixture f;
  const auto program = build_loader_program(with_channels(1));
  const ProgramInfo info(program.data(), program.size());
  skipdma::Channels channels;
  const uint32_t queued =
      skipdma::program_ext_mem(info, f.config, &f.memory, &f.external, &f.board, 1, false, 0, false, &channels);
  // One store and one load channel make five register writes in all, and each still holds three
  // blocks because none was waited on: 5 x 3 = 15.
  EXPECT_EQ(queued, 5u);
  EXPECT_EQ(f.external.register_blocks().size(), 15u);
  // Channels are keyed by skip id, so both endpoints land in the single entry 7.
  ASSERT_EQ(channels.count(7), 1u);
  // The ring was allocated for 2 slots of 64 bytes, 16-aligned.
  EXPECT_EQ(channels[7].descriptors.descriptors_address % 16, 0u);
  // Writes queued without waiting reach the mesh once the engine runs.
  dma::wait_config_dma_descriptor_complete(&f.board, f.config);
  // The load and the store both point at the same descriptor ring.
  EXPECT_EQ(f.reg(kLoad, skipdma::LOAD_DESC_BUFFER), channels[7].descriptors.descriptors_address);
  EXPECT_EQ(f.reg(kStore, skipdma::STORE_DESC_BUFFER), channels[7].descriptors.descriptors_address);

  // A second channel of the same id is refused once its registers are
  // written, and gives back the ring and buffer it took.
  const uint32_t in_use = f.memory.report().first;
  expect_error<std::runtime_error>(
      [&] {
        skipdma::program_ext_mem(info, f.config, &f.memory, &f.external, &f.board, 1, false, 0, true, &channels);
      },
      "Cannot insert, 2 tracks have the same skip connect id.");
  // The failed call gives back everything it took, so the figure for memory in use is unchanged.
  EXPECT_EQ(f.memory.report().first, in_use);
  skipdma::Channels none;
  LoaderPlan orphan = with_channels(1);
  // A load with no matching store is refused, and the message names the load endpoint by column,
  // row, id and channel.
  orphan.stores[0].clear();
  const auto orphan_program = build_loader_program(orphan);
  const ProgramInfo orphan_info(orphan_program.data(), orphan_program.size());
  expect_error<std::runtime_error>(
      [&] {
        skipdma::program_ext_mem(orphan_info, f.config, &f.memory, &f.external, &f.board, 1, false, 0, true, &none);
      },
      "An error occured when programming skip DMA load engine: col 1, row 1, id 3, channel 1");
}

TEST(SkipDma, SinglePassChannelsFollowTheBatchSize) {
  DeviceFixture f;
  const auto program = build_loader_program(with_channels(1));
  f.device->program(program.data(), program.size());
  // With a single pass, loading the program creates no channel; set_batch_size creates it, and a
  // later batch size reprograms that same channel.
  EXPECT_TRUE(f.impl->skip_channels().empty());
  f.device->set_batch_size(4, true);
  ASSERT_EQ(f.impl->skip_channels().size(), 1u);
  const dma::Skip& channel = f.impl->skip_channels().at(7);
  // Pipelined batch 4: three slots.
  EXPECT_EQ(f.board.np_memory(kStore, dma::Target::SkipDmaRegisters, skipdma::STORE_CONT_SIZE, 1)[0] & 0xFFFu, 3u);
  EXPECT_EQ(f.board.np_memory(kStore, dma::Target::SkipDmaRegisters, skipdma::STORE_OUTPUT_BUFFER, 1)[0],
            channel.output_buffer);
  // Raw offset 0x102 on channel 1 is expected to hold the ring's address.
  EXPECT_EQ(f.board.np_memory(kLoad, dma::Target::SkipDmaRegisters, 0x102, 1)[0],
            channel.descriptors.descriptors_address);
  f.device->set_batch_size(1, true);
  // Batch 1 drops the store to 2 slots, as ContinuationSize gives for cont 0.
  EXPECT_EQ(f.board.np_memory(kStore, dma::Target::SkipDmaRegisters, skipdma::STORE_CONT_SIZE, 1)[0] & 0xFFFu, 2u);
  EXPECT_EQ(f.impl->skip_channels().size(), 1u);
  f.device->unprogram();
  EXPECT_TRUE(f.impl->skip_channels().empty());
  // Unprogramming frees each channel's ring and buffer and leaves no device memory in use.
  EXPECT_EQ(f.device->memory().first, 0u);
}

TEST(SkipDma, MultiPassChannelsAreProgrammedWithTheProgram) {
  DeviceFixture f;
  const auto program = build_loader_program(with_channels(2));
  f.device->program(program.data(), program.size());
  // With two passes the channel is created during program itself, before any batch size is set.
  ASSERT_EQ(f.impl->skip_channels().size(), 1u);
  EXPECT_EQ(f.impl->skip_channels().at(7).descriptors.descriptors_address % 16, 0u);
  f.device->unprogram();
  EXPECT_TRUE(f.impl->skip_channels().empty());
  EXPECT_EQ(f.device->memory().first, 0u);
}

}  // namespace
}  // namespace lumeq
