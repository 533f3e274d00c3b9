// One device across calls: whatever an earlier call loaded, learned or was
// refused, the next call runs as it would on a fresh board. Each case runs
// the same call on a board that has served other calls and on a new one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/program_decoder.h"
#include "device/host_device.h"
#include "device/loader_fixture.h"
#include "device/model_board.h"
#include "device/program_memory.h"
#include "mapping/layer_graph.h"
#include "mapping/sequence.h"
#include "mapping/skip_numbers.h"
#include "model/helpers.h"
#include "model/model.h"
#include "program/program_info.h"
#include "v1/v1_fixtures.h"

namespace lumeq {
namespace {

using device_test::Block;
using device_test::DeviceFixture;
using device_test::LoaderPlan;
using device_test::ModelBoard;
using device_test::RecordPlan;
using device_test::ResidualOnBoard;
using device_test::filled;
using device_test::learning_weights;
using device_test::v1_conv;

// A program of `passes` passes of one NP-register block each (a pass of
// several passes has room for that block and a filler).
LoaderPlan of_passes(size_t passes, fb::IoType input = fb::IoType_Dense) {
  LoaderPlan plan;
  plan.inputs_type = input;
  plan.passes.assign(passes, {RecordPlan{{Block{hw::Ident(1, 2, 0), dma::Target::NpRegisters, 0, {1}}}}});
  plan.descriptors_per_pass = passes > 1 ? 2 : 0;
  return plan;
}

HardwareDevice::Inputs inputs_from(uint8_t first, size_t count) {
  HardwareDevice::Inputs inputs;
  for (size_t i = 0; i < count; ++i) {
    auto x = Dense::create(TensorType::uint8, Shape{4, 4, 3}, Dense::Layout::RowMajor);
    std::fill(x->data<uint8_t>(), x->data<uint8_t>() + x->size(), static_cast<uint8_t>(first + i));
    inputs.push_back(std::move(x));
  }
  return inputs;
}

// A board whose every job answers as device_test::answer_inputs says. The
// device views the program bytes it was given until the next load.
struct Board {
  explicit Board(uint32_t scratch = 1u << 20) : board(with_scratch(scratch)) {
    device = HardwareDevice::create(&board);
    impl = static_cast<HardwareDeviceImpl*>(device.get());
    device_test::answer_inputs(&board, &jobs);
  }
  ~Board() {
    for (const std::string& fault : board.faults()) ADD_FAILURE() << "board fault: " << fault;
  }
  static SimulatedBoard::Options with_scratch(uint32_t scratch) {
    SimulatedBoard::Options o = DeviceFixture::options(Proto_v2);
    o.scratch_size = scratch;
    return o;
  }

  void load(const LoaderPlan& plan) {
    device->unprogram();  // it lets go of the bytes replaced below
    program = device_test::build_loader_program(plan);
    device->program(program.data(), program.size());
  }

  // What a call of `count` inputs gives: the bytes of every output, or the
  // message it was refused with.
  std::vector<std::string> run(size_t count) {
    try {
      device->set_batch_size(count, true);
      std::vector<std::string> results;
      for (const auto& output : device->forward(inputs_from(10, count))) {
        const Tensor::Buffer* buffer = output->buffer();
        results.emplace_back(reinterpret_cast<const char*>(buffer->data()), buffer->size());
      }
      return results;
    } catch (const std::exception& e) {
      return {std::string("refused: ") + e.what()};
    }
  }

  SimulatedBoard board;
  std::shared_ptr<HardwareDevice> device;
  HardwareDeviceImpl* impl;
  std::vector<uint8_t> program;
  std::vector<device_test::Job> jobs;
};

// The same call on a fresh board with the same program.
std::vector<std::string> fresh_run(const LoaderPlan& plan, size_t count, uint32_t scratch = 1u << 20) {
  Board fresh(scratch);
  fresh.load(plan);
  return fresh.run(count);
}

// A program of several passes leaves the input engine in multi-pass mode;
// the next program of one pass must take it out again, whichever engine
// and whatever pass count came before.
TEST(DeviceReuse, ProgramsOfDifferentPassCountsInARow) {
  Board board;
  const LoaderPlan plans[] = {of_passes(1), of_passes(2), of_passes(1), of_passes(3),
                              of_passes(1, fb::IoType_CnpEvents), of_passes(2), of_passes(1)};
  size_t call = 0;
  for (const LoaderPlan& plan : plans) {
    SCOPED_TRACE(call++);
    board.load(plan);
    const auto results = board.run(3);
    ASSERT_EQ(results.size(), 3u) << results.front();
    EXPECT_EQ(results, fresh_run(plan, 3));
  }
}

// What a batch of `size` takes for a loader program: per slot a 64-byte
// HRC descriptor, an output slot and an input slot.
uint32_t batch_bytes(const LoaderPlan& plan, uint32_t size) {
  const std::vector<uint8_t> bytes = device_test::build_loader_program(plan);
  const ProgramInfo info(bytes.data(), bytes.size());
  return size * (64 + output_memory_required(info) + input_memory_required(info));
}

// Room for the load (a ring of two 32-byte descriptors) and a batch of 12:
// a batch of 8 fits, one of 16 does not.
uint32_t window_for_twelve(const LoaderPlan& plan) {
  return 128 + batch_bytes(plan, 12);
}

// A batch refused for want of memory leaves the device as it found it: the
// next call, smaller, the same again, or of another program, goes as it
// goes on a board that never saw the refusal.
TEST(DeviceReuse, ARefusedBatchLeavesTheDeviceAsItWas) {
  const LoaderPlan plan = of_passes(1);
  const uint32_t window = window_for_twelve(plan);
  const std::vector<std::string> refused = fresh_run(plan, 16, window);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rfind("refused: Out of memory", 0), 0u) << refused[0];

  struct Case {
    const char* name;
    bool load;  // the next call loads `next`, else runs the same program
    LoaderPlan next;
    size_t count;
  };
  const Case cases[] = {
      {"fewer samples", false, plan, 8},
      {"the same batch again", false, plan, 16},
      {"another program", true, of_passes(2), 1},
      {"another program of one pass", true, of_passes(1, fb::IoType_CnpEvents), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board(window);
    board.load(plan);
    ASSERT_EQ(board.run(2).size(), 2u);
    const uint32_t before = board.device->memory().first;
    EXPECT_EQ(board.run(16), refused);
    EXPECT_LE(board.device->memory().first, before);
    if (c.load) board.load(c.next);
    EXPECT_EQ(board.run(c.count), fresh_run(c.next, c.count, window));
    board.device->unprogram();
    EXPECT_EQ(board.device->memory().first, 0u);
  }
}

// Batch sizes that change from call to call take no more memory than the
// last batch needs: a long run of them keeps going, each call holding what
// it holds on a fresh board.
TEST(DeviceReuse, ChangingBatchSizesTakeNoMoreMemoryThanTheLast) {
  const LoaderPlan plan = of_passes(1);
  const uint32_t window = window_for_twelve(plan) + batch_bytes(plan, 4);
  Board board(window);
  board.load(plan);
  for (int call = 0; call < 60; ++call) {
    SCOPED_TRACE(call);
    const size_t count = call % 5 == 4 ? 1 : 16 - call % 2;
    ASSERT_EQ(board.run(count).size(), count);
    Board fresh(window);
    fresh.load(plan);
    fresh.run(count);
    EXPECT_EQ(board.device->memory().first, fresh.device->memory().first);
  }
}

// A caller that frees a block the device holds leaves its books wrong; the
// next unprogram still empties the window and the next program loads.
TEST(DeviceReuse, UnprogramEmptiesTheWindowWhateverItsBooksSay) {
  const LoaderPlan plan = of_passes(1);
  Board board;
  board.load(plan);
  ASSERT_EQ(board.run(4).size(), 4u);
  board.device->scratch_free(board.impl->pipeline_state().output_buffer);
  board.device->unprogram();
  EXPECT_EQ(board.device->memory().first, 0u);
  board.load(plan);
  EXPECT_EQ(board.run(4), fresh_run(plan, 4));
}

size_t passes_of(const Sequence& sequence) {
  const ByteView program = sequence.program();
  return ProgramInfo(program.data, program.size).number_of_passes();
}

// in -> 16 convolutions (two passes on the board) -> x (a look-up table,
// which the board lacks) -> c: a program of two passes, the CPU, then a
// program of one pass, every call giving the CPU's values.
TEST(DeviceReuse, AHybridModelOfTwoPassesThenOne) {
  ModelBoard board(Proto_v2);
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "in");
  for (int i = 0; i < 16; ++i) g.add(LayerType::Conv2D, testing::conv_params(8), "c" + std::to_string(i));
  testing::Params lut = testing::conv_params(8);
  lut["activation"] = static_cast<int>(ActivationType::LUT);
  g.add(LayerType::Conv2D, lut, "x");
  g.add(LayerType::Conv2D, testing::conv_params(8), "c");
  Model& model = g.model();
  for (const uint8_t value : {10, 200}) {
    SCOPED_TRACE(static_cast<int>(value));
    const auto x = filled(model, value);
    model.map(nullptr, false, nullptr);
    const auto on_cpu = model.forward(x, 0);
    model.map(board.device, false, nullptr);
    const auto& sequences = model.sequences();
    ASSERT_EQ(sequences.size(), 3u);
    EXPECT_EQ(passes_of(*sequences[0]), 2u);
    EXPECT_EQ(sequences[1]->name(), "SW/x");
    EXPECT_EQ(passes_of(*sequences[2]), 1u);
    EXPECT_TRUE(*model.forward(x, 0) == *on_cpu);
  }
}

// Model A learns on the board; model B, read from the same bytes, then runs
// on its own weights, as it does on a board where nothing learned.
TEST(DeviceReuse, ASecondModelOfTheSameFileRunsOnItsOwnWeights) {
  ModelBoard board(KX400_v1);
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 3, 4), "in");
  g.add(LayerType::Convolutional, v1_conv(), "conv");
  g.add(LayerType::FullyConnected, {{"units", 10}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}}, "fc");
  Model& a = g.model();
  a.compile(*v1test::unsupervised_learning());
  const std::vector<uint8_t> file = a.to_buffer();
  const auto b = Model::from_buffer(reinterpret_cast<const char*>(file.data()), file.size());
  a.map(board.device, true, nullptr);
  b->map(board.device, true, nullptr);
  const ByteView program = b->sequences().at(0)->program();
  const decoded::Program decoded = decoded::decode_program(program.data, program.size);
  ASSERT_TRUE(decoded.learning.has_value());
  const decoded::Learning& learning = *decoded.learning;
  const decoded::Block& weights = learning.weights.tracks.at(0).blocks.at(0);
  const std::vector<uint32_t>& own = weights.payload;
  std::vector<uint32_t> learned(own.size());
  for (size_t i = 0; i < own.size(); ++i) learned[i] = ~own[i];
  const hw::Ident np(learning.position.column, learning.position.row, learning.position.id);
  board.learned = ModelBoard::Learned{np, weights.address, learned};
  const auto x = filled(a, 3);
  a.fit(x, {1});
  ASSERT_EQ(learning_weights(board, learning), learned);

  const auto on_b = b->forward(x);
  ModelBoard fresh(KX400_v1);
  const auto b_fresh = Model::from_buffer(reinterpret_cast<const char*>(file.data()), file.size());
  b_fresh->map(fresh.device, true, nullptr);
  EXPECT_TRUE(*b_fresh->forward(x) == *on_b);
  EXPECT_EQ(learning_weights(board, learning), learning_weights(fresh, learning));
  EXPECT_EQ(learning_weights(board, learning), own);
}

// The state a refused batch must leave: the window as it was before the
// call, no channel, no register block waiting.
void expect_as_before(ResidualOnBoard& board, uint32_t in_use) {
  EXPECT_EQ(board.hw().memory().first, in_use);
  EXPECT_TRUE(board.impl().skip_channels().empty());
  EXPECT_TRUE(board.impl().external_memory().register_blocks().empty());
}

// At every window too small for a batch of 16 (every block of the window is
// a multiple of 4 bytes at a multiple of 4, so windows 4 bytes apart cover
// every case), a refused batch gives back all its set-up took, whichever
// allocation was refused: the channels' rings and buffers, the copies of
// their register writes. The next call of one sample goes as on a fresh board.
TEST(DeviceReuse, ARefusedBatchOfAProgramWithSkipChannelsLeavesTheWindowAsItWas) {
  constexpr uint32_t kLargestWindow = 1u << 16;
  size_t refused = 0;
  uint32_t window = 4;
  for (; window <= kLargestWindow; window += 4) {
    SCOPED_TRACE(window);
    std::optional<ResidualOnBoard> board;
    try {
      board.emplace(window);
      board->load();
    } catch (const std::exception&) {
      continue;  // the window does not even hold the program
    }
    if (refused == 0) {
      const ByteView program = board->graph.model().sequences().at(0)->program();
      ASSERT_FALSE(ProgramInfo(program.data, program.size).skipdma_store_track(0).empty());
    }
    const uint32_t in_use = board->hw().memory().first;
    const std::string batch = board->run(16);
    if (batch.rfind("refused: ", 0) != 0) break;
    EXPECT_EQ(batch.rfind("refused: Out of memory", 0), 0u) << batch;
    ++refused;
    expect_as_before(*board, in_use);
    EXPECT_EQ(board->run(1), ResidualOnBoard(window).run(1));
  }
  EXPECT_LT(window, kLargestWindow);
  EXPECT_GT(refused, 100u);
}

// Whichever transfer of a batch's set-up the board refuses, the refused
// batch gives back all it took, and the next call of one sample goes as on a
// fresh board: a refused access to an engine register leaves no
// configuration request queued that would stall the next one.
TEST(DeviceReuse, ABatchRefusedAtAnyTransferLeavesTheWindowAsItWas) {
  constexpr uint32_t kWindow = 1u << 16;
  ResidualOnBoard sound(kWindow);
  sound.load();
  SimulatedBoard& probe = sound.board.board;
  probe.clear_accesses();
  sound.hw().set_batch_size(16, true);
  const size_t transfers = probe.accesses().size();
  const std::string one = ResidualOnBoard(kWindow).run(1);
  ASSERT_NE(one.rfind("refused: ", 0), 0u) << one;
  for (size_t k = 0; k < transfers; ++k) {
    SCOPED_TRACE(k);
    ResidualOnBoard board(kWindow);
    board.load();
    const uint32_t in_use = board.hw().memory().first;
    board.board.board.fail_transfer_after(k);
    EXPECT_THROW(board.hw().set_batch_size(16, true), std::runtime_error);
    expect_as_before(board, in_use);
    EXPECT_EQ(board.run(1), one);
  }
  EXPECT_GT(transfers, 100u);
}

}  // namespace
}  // namespace lumeq
