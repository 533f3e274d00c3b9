// Models mapped in hybrid mode on a simulated board, the CPU running what the
// device cannot take. The board answers every job with what the loaded
// program computes from the layers' zero weights, zeros, so a hybrid model
// must give what the CPU alone gives: a layer fed another tensor than the one
// it reads shows in the values.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/expect_error.h"
#include "device/host_device.h"
#include "device/loader_fixture.h"
#include "device/program_memory.h"
#include "mapping/layer_graph.h"
#include "mapping/sequence.h"
#include "model/model.h"
#include "program/program_info.h"
#include "wisp/chain.h"

namespace lumeq {
namespace {

// A board of `version` whose every job answers an output of zeros in the
// loaded program's output form, and keeps the first bytes of its input.
struct ZeroBoard {
  explicit ZeroBoard(HwVersion version) : board(device_test::DeviceFixture::options(version)) {
    device = populate_devices({&board}).at(0);
    HardwareDevice* hw = device->hardware();
    board.on_input_descriptor([this, hw](BoardModel& b, bool hrc, const std::vector<uint32_t>& desc) {
      const ProgramInfo info(hw->program().first, hw->program().second);
      const uint32_t input = desc[1], output = hrc ? desc[7] : desc[3];
      const uint32_t input_bytes = info.input_dims().num_elements() * (info.input_bits() > 8 ? 2 : 1);
      inputs.emplace_back();
      for (uint32_t at = 0; at < input_bytes; at += 4) {
        const uint32_t word = b.peek(input + at);
        for (uint32_t k = 0; k < 4 && at + k < input_bytes; ++k) inputs.back().push_back(uint8_t(word >> (8 * k)));
      }
      if (info.outputs_type() == fb::IoType_Dense) {
        const uint32_t words = (output_memory_required(info) - 32) / 4;
        b.poke(output, words);
        for (uint32_t w = 0; w < words; ++w) b.poke(output + 32 + 4 * w, 0);
      } else {
        b.poke(output, 0);  // no event
      }
    });
  }
  ~ZeroBoard() {
    for (const std::string& fault : board.faults()) ADD_FAILURE() << "board fault: " << fault;
  }

  SimulatedBoard board;
  std::shared_ptr<Device> device;
  std::vector<std::vector<uint8_t>> inputs;  // of every job, in order
};

std::vector<std::string> names_of(Model& model) {
  std::vector<std::string> names;
  for (const auto& sequence : model.sequences()) names.push_back(sequence->name());
  return names;
}

// One sample of the model's input shape, every element `value`.
std::shared_ptr<const Dense> filled(Model& model, uint8_t value) {
  const Shape shape = model.get_layers().front()->input_dimensions().front();
  auto x = Dense::create(TensorType::uint8, Shape{1, shape[0], shape[1], shape[2]}, Dense::Layout::RowMajor);
  std::fill(x->data<uint8_t>(), x->data<uint8_t>() + x->size(), value);
  return std::shared_ptr<const Dense>(std::move(x));
}

// The model mapped in hybrid mode on `board` gives the CPU's values.
void expect_cpu_values(Model& model, ZeroBoard* board) {
  for (const uint8_t value : {10, 200}) {
    SCOPED_TRACE(static_cast<int>(value));
    const auto x = filled(model, value);
    model.map(nullptr, false, nullptr);
    const auto on_cpu = model.forward(x, 0);
    model.map(board->device, false, nullptr);
    EXPECT_TRUE(*model.forward(x, 0) == *on_cpu) << ::testing::PrintToString(names_of(model));
  }
}

// in (8x8x8) -> span convolutions -> Add(last, in): the Add reads the model
// input, which only the first sequence is given.
TEST(HybridOnBoard, AShortcutFromTheInputRunsWithItsSpanOnTheCpu) {
  for (const int span : {1, 2, 3}) {
    SCOPED_TRACE(span);
    ZeroBoard board(Proto_v2);
    testing::Graph g;
    g.add(LayerType::InputData, testing::input_params(8, 8, 8), "in");
    std::string last = "in";
    for (int i = 0; i < span; ++i) {
      last = std::string(1, char('a' + i));
      g.add(LayerType::Conv2D, testing::conv_params(8), last);
    }
    g.add(LayerType::Add, testing::add_params(), "A", {last, "in"});
    expect_cpu_values(g.model(), &board);
    EXPECT_EQ(names_of(g.model()), std::vector<std::string>{"SW/a-A"});
    // Hardware only, the first reader of the input is refused.
    test::expect_error<std::runtime_error>([&] { g.model().map(board.device, true, nullptr); },
                                           "Cannot map layer 'a'. The input of the model also feeds layer 'A', but it "
                                           "enters a hardware sequence at one layer only.");
  }
}

// in -> c0 -> c1 -> x (a look-up table, which the board's NPs lack) ->
// Add(x, c1) -> c2: the board could take c1, but the Add reads it across x,
// so c1, x, the Add and c2 run on the CPU as one sequence after c0's.
TEST(HybridOnBoard, ASkipAcrossALayerTheDeviceCannotTake) {
  ZeroBoard board(Proto_v2);
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 8), "in");
  g.add(LayerType::Conv2D, testing::conv_params(8), "c0");
  g.add(LayerType::Conv2D, testing::conv_params(8), "c1");
  testing::Params lut = testing::conv_params(8);
  lut["activation"] = static_cast<int>(ActivationType::LUT);
  g.add(LayerType::Conv2D, lut, "x");
  g.add(LayerType::Add, testing::add_params(), "A", {"x", "c1"});
  g.add(LayerType::Conv2D, testing::conv_params(8), "c2");
  expect_cpu_values(g.model(), &board);
  EXPECT_EQ(names_of(g.model()), (std::vector<std::string>{"HW/c0", "SW/c1-c2"}));
}

// in -> o -> i -> Add(i, o) -> Add(that, in) -> s2 -> c -> M -> z -> t -> u,
// M merging c with s2 (an Add, a Concatenate) or with p, a 1x1 convolution
// of s2. The shortcut from the input keeps the CPU going up to s2, and t's
// look-up table, which the board's NPs lack, sends t to the CPU: a
// hardware sequence from c would take s2's output in at c and at M (or p),
// which it cannot route. u runs on the board.
TEST(HybridOnBoard, ASequenceInputThatTwoLayersReadGoesToTheCpu) {
  struct Case {
    const char* name;
    LayerType merge;
    bool through_p;
  };
  for (const Case& c : {Case{"Add", LayerType::Add, false}, Case{"Concatenate", LayerType::Concatenate, false},
                        Case{"Add of p", LayerType::Add, true}}) {
    SCOPED_TRACE(c.name);
    ZeroBoard board(Proto_v2);
    testing::Graph g;
    g.add(LayerType::InputData, testing::input_params(8, 8, 8), "in");
    g.add(LayerType::Conv2D, testing::conv_params(8), "o");
    g.add(LayerType::Conv2D, testing::conv_params(8), "i");
    g.add(LayerType::Add, testing::add_params(), "A1", {"i", "o"});
    g.add(LayerType::Add, testing::add_params(), "A2", {"A1", "in"});
    g.add(LayerType::Conv2D, testing::conv_params(8), "s2");
    g.add(LayerType::Conv2D, testing::conv_params(8), "c");
    if (c.through_p) {
      g.add(LayerType::Conv2D, testing::conv_params(8, 1), "p", {"s2"});
    }
    const std::vector<std::string> merged = {"c", c.through_p ? "p" : "s2"};
    g.add(c.merge, c.merge == LayerType::Add ? testing::add_params() : testing::Params{}, "M", merged);
    g.add(LayerType::Conv2D, testing::conv_params(8), "z");
    testing::Params lut = testing::conv_params(8);
    lut["activation"] = static_cast<int>(ActivationType::LUT);
    g.add(LayerType::Conv2D, lut, "t");
    g.add(LayerType::Conv2D, testing::conv_params(8), "u");
    try {
      expect_cpu_values(g.model(), &board);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();  // and on to the next case
      continue;
    }
    EXPECT_EQ(names_of(g.model()), (std::vector<std::string>{"SW/o-t", "HW/u"}));
  }
}

// in (16 steps, 1 channel, signed 16-bit) -> r0 (8 states, which the TNP-R
// cannot take with r1's 16) -> r1 -> post{r1, in}: the stage compares with the
// model input, so the chain cannot start at r1 on the board.
TEST(HybridOnBoard, ARecurrentChainWhoseStageReadsTheInputStaysWhole) {
  ZeroBoard board(Wisp_FPGA);
  testing::Chain chain;
  chain.input(16, 16, 1);
  chain.recurrent("r0", testing::Recurrent{8, 8}, "in");
  chain.recurrent("r1", testing::Recurrent{16, 1, 1, 32}, "r0");
  chain.set<uint8_t>("r1", "output_scales", {1});
  chain.model_post_processing("post", "r1");
  chain.set<uint16_t>("post", "threshold", {300});

  auto x = Dense::create(TensorType::int16, Shape{1, 1, 16, 1}, Dense::Layout::RowMajor);
  for (int t = 0; t < 16; ++t) x->data<int16_t>()[t] = static_cast<int16_t>(t % 2 ? 700 - 40 * t : -200 + 30 * t);
  const std::shared_ptr<const Dense> input(std::move(x));
  chain.model().map(nullptr, false, nullptr);
  const auto on_cpu = chain.model().forward(input, 0);
  chain.model().map(board.device, false, nullptr);
  EXPECT_TRUE(*chain.model().forward(input, 0) == *on_cpu);
  EXPECT_EQ(names_of(chain.model()), std::vector<std::string>{"SW/r0-post"});
  test::expect_error<std::runtime_error>(
      [&] { chain.model().map(board.device, true, nullptr); },
      "Cannot map layer 'r1'. State channels must be the same for all stateful layers. Expected 8(got 16).");
  // A program run for the chain reads the model input (16 signed 16-bit steps).
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(input->data<int16_t>());
  for (const auto& job : board.inputs) EXPECT_EQ(job, std::vector<uint8_t>(bytes, bytes + 32));
}

}  // namespace
}  // namespace lumeq
