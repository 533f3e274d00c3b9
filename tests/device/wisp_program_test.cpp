// A program made by the real Wisp back end, loaded and run on a simulated
// board of the small edition.
#include <gtest/gtest.h>

#include <algorithm>

#include "device/host_device.h"
#include "device/loader_fixture.h"
#include "device/program_memory.h"
#include "device/top_level_regs.h"
#include "mapping/sequence.h"
#include "program/program_info.h"
#include "wisp/chain.h"

namespace lumeq {
namespace {

using testing::Chain;

TEST(WispProgram, MappedChainLoadsAndRunsOnTheBoard) {
  SimulatedBoard board(device_test::DeviceFixture::options(Wisp_FPGA));
  std::vector<device_test::Job> jobs;
  const auto device = populate_devices({&board}).at(0);

  Chain chain;
  chain.input(8, 16, 64);
  chain.recurrent("r0", {}, "in");
  chain.dequantizer("deq", "r0");
  chain.set<int8_t>("r0", "in_proj", {3});
  Model& model = chain.model();
  model.map(device, true);
  const auto& sequences = model.sequences();
  ASSERT_EQ(sequences.size(), 1u);
  const ByteView program = sequences[0]->program();
  ASSERT_GT(program.size, 0u);

  HardwareDevice* hw = device->hardware();
  const ProgramInfo info = hw->program(program.data, program.size);
  EXPECT_EQ(info.device_version(), Wisp_FPGA);
  EXPECT_EQ(hw->program().first, program.data);
  // Every track was sent and released; only the configuration ring remains.
  EXPECT_EQ(hw->memory().first, 32u * info.number_of_program_descriptors_required());
  EXPECT_EQ(board.peek(board.top_level_reg() + TOP_PROGRAM_LOADED), 1u);
  // The recurrent weights reached the processor's FSRAM.
  const auto fsram = board.np_memory(hw::Ident(), dma::Target::Fsram, 0, 8192);
  EXPECT_NE(std::count_if(fsram.begin(), fsram.end(), [](uint32_t w) { return w != 0; }), 0);

  // One sample through the event engine, the board answering with zeros.
  board.on_input_descriptor([&](BoardModel& b, bool hrc, const std::vector<uint32_t>& desc) {
    jobs.push_back({hrc, desc[1], desc[3], desc[4] >> 16});
    const uint32_t slot_words = (output_memory_required(info) - 32) / 4;
    b.poke(desc[3], slot_words);
  });
  hw->set_batch_size(1, true);
  auto x = Dense::create(TensorType::int8, model.input_shape(), Dense::Layout::RowMajor);
  const auto outputs = hw->forward({std::move(x)});
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0]->dimensions(), info.output_dims());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0].hrc);

  hw->unprogram();
  EXPECT_EQ(hw->memory().first, 0u);
}

}  // namespace
}  // namespace lumeq
