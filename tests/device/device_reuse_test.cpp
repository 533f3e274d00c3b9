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
using device_test::RecordPlan;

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

// A board of `version` with a device of the device list on it, whose every
// job answers an output of zeros in the loaded program's output form; while
// learning is on, each job also turns the learning NP's weights into
// `learned` (set by the test once it knows where they lie).
struct ModelBoard {
  explicit ModelBoard(HwVersion version, uint32_t scratch = 1u << 20) : board(with_scratch(version, scratch)) {
    device = populate_devices({&board}).at(0);
    HardwareDevice* hw = device->hardware();
    board.on_input_descriptor([this, hw](BoardModel& b, bool hrc, const std::vector<uint32_t>& desc) {
      const ProgramInfo info(hw->program().first, hw->program().second);
      // A slot's 32-byte header counts the words after it: all of them for
      // a dense output, none (no event) for events.
      const uint32_t slot = output_memory_required(info), output = hrc ? desc[7] : desc[3];
      for (uint32_t at = 32; at < slot; at += 4) b.poke(output + at, 0);
      b.poke(output, info.outputs_type() == fb::IoType_Dense ? (slot - 32) / 4 : 0);
      if (hw->learn_enabled() && learned) {
        b.set_np_memory(learned->np, dma::Target::FnpMemory, learned->address, learned->words);
      }
    });
  }
  ~ModelBoard() {
    for (const std::string& fault : board.faults()) ADD_FAILURE() << "board fault: " << fault;
  }
  static SimulatedBoard::Options with_scratch(HwVersion version, uint32_t scratch) {
    SimulatedBoard::Options o = DeviceFixture::options(version);
    o.scratch_size = scratch;
    return o;
  }

  struct Learned {
    hw::Ident np;
    uint16_t address;
    std::vector<uint32_t> words;
  };
  SimulatedBoard board;
  std::shared_ptr<Device> device;
  std::optional<Learned> learned;
};

std::shared_ptr<const Dense> filled(const Model& model, uint8_t value) {
  const Shape shape = model.input_shape();
  auto x = Dense::create(TensorType::uint8, Shape{1, shape[0], shape[1], shape[2]}, Dense::Layout::RowMajor);
  std::fill(x->data<uint8_t>(), x->data<uint8_t>() + x->size(), value);
  return std::shared_ptr<const Dense>(std::move(x));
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

testing::Params v1_conv() {
  return {{"kernel_width", 3}, {"kernel_height", 3}, {"padding", 1}, {"filters", 16}, {"stride_x", 1},
          {"stride_y", 1}, {"weights_bits", 1}, {"pooling_width", -1}, {"pooling_height", -1}, {"pool_type", 0},
          {"pooling_stride_x", -1}, {"pooling_stride_y", -1}, {"activation", 1}, {"act_bits", 1}};
}

// The learning NP's weights as the board holds them.
std::vector<uint32_t> learning_weights(const ModelBoard& board, const decoded::Learning& learning) {
  const decoded::Block& weights = learning.weights.tracks.at(0).blocks.at(0);
  const hw::Ident np(learning.position.column, learning.position.row, learning.position.id);
  return board.board.np_memory(np, dma::Target::FnpMemory, weights.address,
                               static_cast<uint32_t>(weights.payload.size()));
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

// A model whose skip connection runs through the board's skip-DMA
// channels, mapped on a board of `window` scratch bytes: I (4x4x4) -> C0 ->
// three 1x1 convolutions -> Add of the third and C0 -> End.
struct ResidualOnBoard {
  explicit ResidualOnBoard(uint32_t window) : board(Proto_v2, window) {
    testing::residual_chain(&graph, 1);
    graph.model().map(board.device, true, nullptr);
  }

  HardwareDevice& hw() { return *board.device->hardware(); }
  const HardwareDeviceImpl& impl() { return static_cast<const HardwareDeviceImpl&>(hw()); }
  // Loads the program as a call would, and sets no batch.
  void load() {
    const ByteView program = graph.model().sequences().at(0)->program();
    hw().program(program.data, program.size);
  }
  // What a call of `count` samples gives: the bytes of its output, or the
  // message it was refused with.
  std::string run(size_t count) {
    const Shape shape = graph.model().input_shape();
    auto x = Dense::create(TensorType::uint8, Shape{static_cast<uint32_t>(count), shape[0], shape[1], shape[2]},
                           Dense::Layout::RowMajor);
    std::fill(x->data<uint8_t>(), x->data<uint8_t>() + x->size(), 7);
    try {
      const auto output = graph.model().forward(std::shared_ptr<const Dense>(std::move(x)), 0);
      const Tensor::Buffer* buffer = output->buffer();
      return std::string(reinterpret_cast<const char*>(buffer->data()), buffer->size());
    } catch (const std::exception& e) {
      return std::string("refused: ") + e.what();
    }
  }

  ModelBoard board;  // outlives the model, which unloads its program
  testing::Graph graph;
};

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

// A first-generation model compiled for learning, in (8x8x3) -> conv -> fc,
// as a file: compile draws the initial weights at random, and every board
// of a comparison must start from the same ones.
constexpr uint32_t kLearningNeurons = 10;

const std::vector<uint8_t>& learning_file() {
  static const std::vector<uint8_t> file = [] {
    testing::Graph g;
    g.add(LayerType::InputData, testing::input_params(8, 8, 3, 4), "in");
    g.add(LayerType::Convolutional, v1_conv(), "conv");
    g.add(LayerType::FullyConnected,
          {{"units", kLearningNeurons}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}}, "fc");
    g.model().compile(*v1test::unsupervised_learning());
    return g.model().to_buffer();
  }();
  return file;
}

// The model of learning_file() mapped in hardware only on a board of its
// own. While learning is on, every job gives each neuron of the learning NP
// the memory row (thresholds and weights) of the neuron after it: the model
// reads back other weights, which it can map again.
struct LearningOnBoard {
  LearningOnBoard()
      : board(KX400_v1),
        owned(Model::from_buffer(reinterpret_cast<const char*>(learning_file().data()), learning_file().size())) {
    model().map(board.device, true, nullptr);
    const ByteView program = model().sequences().at(0)->program();
    learning = *decoded::decode_program(program.data, program.size).learning;
    const decoded::Block& weights = learning.weights.tracks.at(0).blocks.at(0);
    const std::vector<uint32_t>& own = weights.payload;
    const size_t row = own.size() / kLearningNeurons;
    std::vector<uint32_t> learned(own.size());
    for (size_t i = 0; i < own.size(); ++i) learned[i] = own[(i + row) % own.size()];
    const hw::Ident np(learning.position.column, learning.position.row, learning.position.id);
    board.learned = ModelBoard::Learned{np, weights.address, learned};
  }

  Model& model() { return *owned; }
  HardwareDevice& hw() { return *board.device->hardware(); }

  // What a fit or a forward of `count` samples gives: the bytes of its
  // outputs, or the message it was refused with.
  std::string run(bool fit, uint32_t count) {
    const Shape shape = model().input_shape();
    auto x = Dense::create(TensorType::uint8, Shape{count, shape[0], shape[1], shape[2]}, Dense::Layout::RowMajor);
    for (size_t i = 0; i < x->size(); ++i) x->data<uint8_t>()[i] = static_cast<uint8_t>(i % 13);
    const std::shared_ptr<const Dense> inputs(std::move(x));
    try {
      const auto output = fit ? model().fit(inputs, {1}) : model().forward(inputs);
      const Tensor::Buffer* buffer = output->buffer();
      return std::string(reinterpret_cast<const char*>(buffer->data()), buffer->size());
    } catch (const std::exception& e) {
      return std::string("refused: ") + e.what();
    }
  }

  // What a forward, a fit of 6 samples and a forward again leave: their
  // outputs, the learning NP's registers after the first forward (they hold
  // its learning mode), the model (its learned weights among its
  // variables), the learning NP's weights and the device memory in use.
  struct State {
    std::string forward, fit, forward_again;
    std::vector<uint32_t> registers;
    std::vector<uint8_t> model;
    std::vector<uint32_t> weights;
    uint32_t in_use;
  };
  State next_calls() {
    constexpr uint32_t kNpRegisterWords = 50;
    State s;
    s.forward = run(false, 6);
    s.registers = board.board.np_memory(board.learned->np, dma::Target::NpRegisters, 0, kNpRegisterWords);
    s.fit = run(true, 6);
    s.forward_again = run(false, 6);
    s.model = model().to_buffer();
    s.weights = learning_weights(board, learning);
    s.in_use = hw().memory().first;
    return s;
  }

  ModelBoard board;  // outlives the model, which unloads its program
  std::unique_ptr<Model> owned;
  decoded::Learning learning;
};

// Whichever transfer of a first-generation fit the board refuses (the load,
// the batch, the learning switch, the jobs, the weights read back), the
// refused fit gives back what it took, leaves the configuration ring so that
// its next request is seen and the NP in the learning mode the device
// records: the next calls go as on a fresh board, and none waits on a
// request or a job the board never saw.
TEST(DeviceReuse, AFitRefusedAtAnyTransferLeavesTheBoardAsAFreshOne) {
  LearningOnBoard sound;
  SimulatedBoard& probe = sound.board.board;
  probe.clear_accesses();
  const std::string fitted = sound.run(true, 6);
  ASSERT_NE(fitted.rfind("refused: ", 0), 0u) << fitted;
  const size_t transfers = probe.accesses().size();
  LearningOnBoard reference;
  const LearningOnBoard::State fresh = reference.next_calls();
  for (const std::string* call : {&fresh.forward, &fresh.fit, &fresh.forward_again}) {
    ASSERT_NE(call->rfind("refused: ", 0), 0u) << *call;
  }
  ASSERT_NE(fresh.model, learning_file()) << "the fit learned";
  constexpr size_t kWaitFree = 8;
  for (size_t k = 0; k < transfers; ++k) {
    SCOPED_TRACE(k);
    LearningOnBoard board;
    SimulatedBoard& served = board.board.board;
    served.clear_accesses();
    served.fail_transfer_after(k);
    EXPECT_EQ(board.run(true, 6).rfind("refused: ", 0), 0u);
    const LearningOnBoard::State next = board.next_calls();
    // Waiting on what the board never saw polls it for seconds: tens of
    // thousands of reads where these calls need a few hundred transfers.
    EXPECT_LT(served.accesses().size(), kWaitFree * transfers);
    EXPECT_EQ(next.forward, fresh.forward);
    EXPECT_EQ(next.registers, fresh.registers);
    EXPECT_EQ(next.fit, fresh.fit);
    EXPECT_EQ(next.forward_again, fresh.forward_again);
    EXPECT_EQ(next.model, fresh.model);
    EXPECT_EQ(next.weights, fresh.weights);
    EXPECT_EQ(next.in_use, fresh.in_use);
  }
  EXPECT_GT(transfers, 100u);
}

}  // namespace
}  // namespace lumeq
