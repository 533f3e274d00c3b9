// The simulated board keeps the DMA contract of the register tables as
// hardware would, so that the runtime's tests on it mean something: blocks
// go where their headers say, and an engine that was not set up, or whose
// interrupt is masked, does not answer.
#include <gtest/gtest.h>

#include "common/expect_error.h"
#include "device/board_fixture.h"
#include "device/dma_engine_ops.h"
#include "device/loader_fixture.h"
#include "program/dma_desc_ops.h"

namespace lumeq {
namespace {

using device_test::BoardFixture;
using test::expect_error;

// Header words written out by hand: NP {2, 3, 1} registers (code 8), size
// 5, address 0x10; NP {1, 2, 0} code 4, XL, 1024 units of 16 words; the
// input block (bit 7) registers, size 0 (runs to the descriptor's end).
constexpr uint32_t kRegistersHeader[] = {0x02030208u, 0x00050010u};
constexpr uint32_t kXlHeader[] = {0x01020104u, 0x84000000u};
constexpr uint32_t kOpenHeader[] = {0x00000088u, 0x00000000u};

struct ConfigBoard : BoardFixture {
  // A descriptor ring of two slots on the configuration engine, initialised
  // or only pointed at its ring.
  void arm_config(bool initialise) {
    dma::alloc_dma_descriptors(&config.engine, &memory, 2);
    if (initialise) {
      dma::init_default_dma(&board, config.engine, 2, false);
    } else {
      dma::configure_descriptors_buffer(&board, config.engine, 2);
    }
  }
  // `words` in scratch memory, sent as one configuration write.
  void send(const std::vector<uint32_t>& words) {
    const uint32_t address = memory.alloc(words.size() * 4, 4);
    board.write(address, words.data(), words.size() * 4);
    dma::process(&board, config, dma::format_config_desc(true, address, 0, static_cast<uint32_t>(words.size())),
                 true);
  }
};

TEST(BoardContract, BlocksOfOneWriteReachTheirOwnMemories) {
  ConfigBoard f;
  f.arm_config(true);
  std::vector<uint32_t> words(kRegistersHeader, kRegistersHeader + 2);
  for (uint32_t i = 0; i < 5; ++i) words.push_back(100 + i);
  words.insert(words.end(), kXlHeader, kXlHeader + 2);
  for (uint32_t i = 0; i < 16384; ++i) words.push_back(i < 16383 ? 0x50000 + i : 0);
  words.insert(words.end(), kOpenHeader, kOpenHeader + 2);
  words.insert(words.end(), {7, 8, 9});
  f.send(words);
  const SimulatedBoard& board = f.board;
  EXPECT_TRUE(board.faults().empty());
  ASSERT_EQ(board.deliveries().size(), 3u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(board.np_word(kRegistersHeader[0], 0x10 + i), 100 + i);
  EXPECT_EQ(board.np_word(kXlHeader[0], 0), 0x50000u);
  EXPECT_EQ(board.np_word(kXlHeader[0], 16382), 0x50000u + 16382);
  EXPECT_EQ(board.deliveries()[1].words.size(), 16384u);
  EXPECT_EQ(board.np_word(kOpenHeader[0], 2), 9u);
  // Nothing lands beyond a block's own words.
  EXPECT_EQ(board.np_word(kRegistersHeader[0], 0x15), 0u);
}

TEST(BoardContract, ABlockLongerThanItsWriteIsRefused) {
  ConfigBoard f;
  f.arm_config(true);
  std::vector<uint32_t> words(kRegistersHeader, kRegistersHeader + 2);
  words.insert(words.end(), {1, 2, 3});  // the header counts 5
  f.send(words);
  ASSERT_EQ(f.board.faults().size(), 1u);
  EXPECT_EQ(f.board.faults()[0], "configuration block of 5 words runs past its descriptor");
  EXPECT_TRUE(f.board.deliveries().empty());
}

// The board's skip DMA (column 1, row 1, NP 3) has two channels: registers
// of channel 1 (0x1xx) and its memory interface (0x11xx) are there, those
// of channel 2 are not.
TEST(BoardContract, ASkipDmaHasOnlyTheChannelsOfItsMesh) {
  struct Case {
    uint32_t address;
    bool refused;
  };
  const Case cases[] = {{0x0023, false}, {0x0103, false}, {0x1104, false}, {0x0202, true}, {0x1204, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ConfigBoard f;
    f.arm_config(true);
    f.send({0x01010808u, 0x00010000u | c.address, 42});
    EXPECT_EQ(f.board.faults().size(), c.refused ? 1u : 0u);
    EXPECT_EQ(f.board.deliveries().size(), c.refused ? 0u : 1u);
  }
}

TEST(BoardContract, AnEngineNotSetUpOrMaskedNeverAnswers) {
  struct Case {
    const char* name;
    bool initialise;
    bool mask_output_buffer;
    size_t faults;
  };
  const Case cases[] = {
      {"never initialised", false, false, 1},
      {"output-buffer interrupt masked", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigBoard f;
    f.arm_config(c.initialise);
    if (c.mask_output_buffer) dma::mask_interrupts(&f.board, f.config.engine.register_base, true);
    std::vector<uint32_t> words(kRegistersHeader, kRegistersHeader + 2);
    words.insert(words.end(), {1, 2, 3, 4, 5});
    expect_error<std::runtime_error>([&] { f.send(words); }, "Timed out while processing dma configuration request");
    EXPECT_EQ(f.board.faults().size(), c.faults);
    // A masked interrupt still lets the block through; no set-up, nothing.
    EXPECT_EQ(f.board.deliveries().size(), c.initialise ? 1u : 0u);
  }
}

TEST(BoardContract, WithoutPipeliningTheNextJobWaitsForTheAcknowledgement) {
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined);
    BoardFixture f;
    dma::alloc_dma_descriptors(&f.events.engine, &f.memory, 4);
    dma::init_default_dma(&f.board, f.events.engine, 4, true);
    dma::toggle_pipeline(&f.board, f.events, pipelined);
    dma::toggle_engine(&f.board, f.events.engine.register_base, true);
    for (uint32_t job = 1; job <= 2; ++job) {
      std::vector<uint32_t> desc(8, 0);
      desc[0] = job << 16;
      desc[1] = f.board.scratch_memory();  // one event
      desc[2] = 2;
      dma::enqueue_descriptor(&f.board, f.events.engine, desc);
    }
    EXPECT_EQ(dma::get_last_job_id_processed(&f.board, f.events), pipelined ? 2u : 1u);
    dma::clear_interrupts(&f.board, f.events.engine);
    EXPECT_EQ(dma::get_last_job_id_processed(&f.board, f.events), 2u);
    EXPECT_TRUE(f.board.faults().empty());
  }
}

TEST(BoardRecovery, ALoadThatStalledLoadsAgain) {
  using device_test::Block;
  device_test::DeviceFixture f;
  device_test::LoaderPlan plan;
  plan.passes = {{device_test::RecordPlan{{Block{hw::Ident(1, 2, 0), dma::Target::NpRegisters, 0, {7, 8}},
                                           Block{hw::Ident(2, 1, 3), dma::Target::NpRegisters, 4, {9}}}}}};
  const std::vector<uint8_t> program = device_test::build_loader_program(plan);
  f.board.stall_dma(true);
  expect_error<std::runtime_error>([&] { f.device->program(program.data(), program.size()); },
                                   "Timed out while processing dma configuration request");
  f.board.stall_dma(false);
  f.device->program(program.data(), program.size());
  EXPECT_EQ(f.board.np_memory(hw::Ident(1, 2, 0), dma::Target::NpRegisters, 0, 2), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(f.board.np_memory(hw::Ident(2, 1, 3), dma::Target::NpRegisters, 4, 1), (std::vector<uint32_t>{9}));
}

}  // namespace
}  // namespace lumeq
