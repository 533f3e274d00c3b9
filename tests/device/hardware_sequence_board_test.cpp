// Hardware sequences running on the board of a device of the device list.
#include <gtest/gtest.h>

#include "device/host_device.h"
#include "device/loader_fixture.h"
#include "mapping/hardware_pass.h"
#include "mapping/hardware_sequence.h"
#include "mapping/layer_graph.h"

namespace lumeq {
namespace {

using device_test::Block;
using device_test::LoaderPlan;
using device_test::RecordPlan;

// Builds a Proto_v2 board that answers input jobs into jobs, the device for that board, an 8x8x4
// input feeding conv "C", and a loader program whose single pass writes 7 to register 0 of NP (1,
// 2, 0).
struct SequenceFixture {
  SequenceFixture() : board(device_test::DeviceFixture::options(Proto_v2)) {
    device_test::answer_inputs(&board, &jobs);
    device = populate_devices({&board}).at(0);
    graph.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
    graph.add(LayerType::Conv2D, testing::conv_params(8), "C");
    layers = graph.list({"C"});
    LoaderPlan plan;
    plan.passes = {{RecordPlan{{Block{hw::Ident(1, 2, 0), dma::Target::NpRegisters, 0, {7}}}}}};
    program = device_test::build_loader_program(plan);
  }

  // Each call makes a new sequence over the same layers and its own copy of the same program
  // bytes, so two sequences hold equal but separately owned programs.
  std::unique_ptr<HardwareSequence> sequence() {
    GraphFacts graph;
    auto pass = std::make_shared<HardwarePass>(layers, layers, std::vector<std::vector<hw::Component>>{{}},
                                               hw::Ident(), nullptr, graph);
    return std::make_unique<HardwareSequence>(device, HardwareConstraints{}, layers,
                                              std::vector<std::shared_ptr<Sequence::Pass>>{pass}, program);
  }

  // The first byte of sample i is 10 * i, which tells the samples apart in the outputs.
  static std::vector<std::shared_ptr<const Tensor>> inputs(size_t count) {
    std::vector<std::shared_ptr<const Tensor>> result;
    for (size_t i = 0; i < count; ++i) {
      auto x = Dense::create(TensorType::uint8, Shape{4, 4, 3}, Dense::Layout::RowMajor);
      x->data<uint8_t>()[0] = static_cast<uint8_t>(10 * i);
      result.push_back(std::move(x));
    }
    return result;
  }

  SimulatedBoard board;
  std::vector<device_test::Job> jobs;
  std::shared_ptr<Device> device;
  testing::Graph graph;
  LayerList layers;
  std::vector<uint8_t> program;
};

TEST(HardwareSequenceOnBoard, LoadsItsProgramRunsAndUnloadsIt) {
  SequenceFixture f;
  HardwareDevice* hw = f.device->hardware();
  auto first = f.sequence();
  const auto outputs = first->forward_samples(SequenceFixture::inputs(3), nullptr);
  ASSERT_EQ(outputs.size(), 3u);
  // The third sample, whose first byte is 20, must come back as 20.
  EXPECT_EQ(Tensor::as_dense(outputs[2])->data<int8_t>()[0], 20);
  EXPECT_EQ(hw->program().first, first->program().data);
  // Running the sequence loaded its program, and the loader pass wrote 7 into the NP's registers.
  EXPECT_EQ(f.board.np_memory(hw::Ident(1, 2, 0), dma::Target::NpRegisters, 0, 1)[0], 7u);

  // Equal bytes of another sequence are loaded again: the board's copy may
  // have learned since. An owner going away while the board views another's
  // bytes leaves the board alone.
  auto second = f.sequence();
  second->forward_samples(SequenceFixture::inputs(1), nullptr);
  EXPECT_EQ(hw->program().first, second->program().data);
  first.reset();
  EXPECT_EQ(hw->program().first, second->program().data);

  // Destroying the owner whose bytes the board views unloads the program and returns all scratch
  // memory.
  second.reset();
  EXPECT_EQ(hw->program().first, nullptr);
  EXPECT_EQ(hw->memory().first, 0u);
}

}  // namespace
}  // namespace lumeq
