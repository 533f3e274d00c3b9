// Models on simulated boards, as a user runs them: a board with a device of
// the device list on it, and the models the device tests run across calls
// and faults (a first-generation model that learns, a second-generation one
// whose skip connection runs through the board's skip-DMA channels).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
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
#include "model/model.h"
#include "program/program_info.h"
#include "v1/v1_fixtures.h"

namespace lumeq {
namespace device_test {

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

inline std::shared_ptr<const Dense> filled(const Model& model, uint8_t value) {
  const Shape shape = model.input_shape();
  auto x = Dense::create(TensorType::uint8, Shape{1, shape[0], shape[1], shape[2]}, Dense::Layout::RowMajor);
  std::fill(x->data<uint8_t>(), x->data<uint8_t>() + x->size(), value);
  return std::shared_ptr<const Dense>(std::move(x));
}


inline testing::Params v1_conv() {
  return {{"kernel_width", 3}, {"kernel_height", 3}, {"padding", 1}, {"filters", 16}, {"stride_x", 1},
          {"stride_y", 1}, {"weights_bits", 1}, {"pooling_width", -1}, {"pooling_height", -1}, {"pool_type", 0},
          {"pooling_stride_x", -1}, {"pooling_stride_y", -1}, {"activation", 1}, {"act_bits", 1}};
}

// The learning NP's weights as the board holds them.
inline std::vector<uint32_t> learning_weights(const ModelBoard& board, const decoded::Learning& learning) {
  const decoded::Block& weights = learning.weights.tracks.at(0).blocks.at(0);
  const hw::Ident np(learning.position.column, learning.position.row, learning.position.id);
  return board.board.np_memory(np, dma::Target::FnpMemory, weights.address,
                               static_cast<uint32_t>(weights.payload.size()));
}


// in (8x8x4) -> `convolutions` convolutions of 8 filters: 16 take two passes
// on the board, 1 takes one.
inline void conv_chain(testing::Graph* g, int convolutions) {
  g->add(LayerType::InputData, testing::input_params(8, 8, 4), "in");
  for (int i = 0; i < convolutions; ++i) g->add(LayerType::Conv2D, testing::conv_params(8), "c" + std::to_string(i));
}

// A chain of convolutions mapped in hardware on a board of its own.
struct ChainOnBoard {
  explicit ChainOnBoard(int convolutions) : board(Proto_v2) {
    conv_chain(&*graph, convolutions);
    model().map(board.device, true, nullptr);
  }
  Model& model() { return graph->model(); }
  HardwareDevice& hw() { return *board.device->hardware(); }
  size_t passes() {
    const ByteView program = model().sequences().at(0)->program();
    return ProgramInfo(program.data, program.size).number_of_passes();
  }

  ModelBoard board;  // outlives the model, which unloads its program
  std::optional<testing::Graph> graph{std::in_place};
};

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


// A first-generation model compiled for learning, in (8x8x3) -> conv -> fc,
// as a file: compile draws the initial weights at random, and every board
// of a comparison must start from the same ones.
constexpr uint32_t kLearningNeurons = 10;

inline const std::vector<uint8_t>& learning_file() {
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

    // Every part as in `fresh`.
    void expect_as(const State& fresh) const {
      EXPECT_EQ(forward, fresh.forward);
      EXPECT_EQ(registers, fresh.registers);
      EXPECT_EQ(fit, fresh.fit);
      EXPECT_EQ(forward_again, fresh.forward_again);
      EXPECT_EQ(model, fresh.model);
      EXPECT_EQ(weights, fresh.weights);
      EXPECT_EQ(in_use, fresh.in_use);
    }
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


}  // namespace device_test
}  // namespace lumeq
