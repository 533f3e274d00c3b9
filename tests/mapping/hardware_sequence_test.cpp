/*
 * Tests how programs are run on a board and what a HardwareSequence reports about itself.
 * FakeBoard turns each call into a log string, so the tests compare the exact order of calls that
 * run_on_hardware, holds_program and unprogram_if_viewing make. The first test runs the same
 * buffer three times, then a second buffer, and checks reloading, batch size, learn toggling and
 * how often the sync callback fires. The second test builds a sequence over one Conv2D layer and
 * checks its name, its program split, and both refusals of sync_learning_vars.
 */
#include "mapping/hardware_sequence.h"

#include <gtest/gtest.h>

#include "../common/expect_error.h"
#include "fake_device.h"
#include "layer_graph.h"
#include "mapping/hardware_pass.h"
#include "mapping/hardware_sequence_run.h"
#include "mapping/layer_mapping.h"
#include "model/dense.h"

namespace lumeq {
namespace {

using hw::Component;
using hw::Ident;
using T = hw::Type;

// A board that logs what it is asked.
class FakeBoard {
 public:
  // Only a pointer and size are kept, never a copy, so the test can tell buffers apart by address
  // as well as by content.
  ByteView loaded;
  bool learning = false;
  std::vector<std::string> log;

  // The code under test reads this back; in the log, "program" appears only when a different
  // buffer is passed.
  ByteView program() const { return loaded; }
  void program(const uint8_t* data, size_t size) {
    loaded = {data, size};
    log.push_back("program");
  }
  void unprogram() {
    loaded = {};
    log.push_back("unprogram");
  }
  // The second argument is ignored. The entry records the count, which is "batch 2" for two
  // inputs.
  void set_batch_size(size_t n, bool) { log.push_back("batch " + std::to_string(n)); }
  bool learn_enabled() const { return learning; }
  // Logs only when called, so a missing "learn off" before the first forward shows the caller
  // toggles only when the state must change.
  void toggle_learn(bool on) {
    learning = on;
    log.push_back(on ? "learn on" : "learn off");
  }
  // Returns one int8 tensor of shape {1} per input, so the result count equals the input count, as
  // checked against 2 below.
  std::vector<std::unique_ptr<Tensor>> run(const char* what, size_t n) {
    log.push_back(what);
    std::vector<std::unique_ptr<Tensor>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(Dense::create(TensorType::int8, {1}, Dense::Layout::RowMajor));
    return out;
  }
  std::vector<std::unique_ptr<Tensor>> fit(const std::vector<std::shared_ptr<const Tensor>>& in,
                                           const std::vector<int>&) {
    return run("fit", in.size());
  }
  std::vector<std::unique_ptr<Tensor>> forward(const std::vector<std::shared_ptr<const Tensor>>& in) {
    return run("forward", in.size());
  }
  std::vector<std::unique_ptr<Tensor>> predict(const std::vector<std::shared_ptr<const Tensor>>& in) {
    return run("predict", in.size());
  }
};

TEST(HardwareSequenceRun, LoadsOnceFollowsLearningAndUnprogramsItsOwnBytes) {
  FakeBoard board;
  // The two buffers differ only at index 7, so a reload can only come from that one byte or from
  // the new address.
  const std::vector<uint8_t> program = {4, 0, 0, 0, 1, 2, 3, 4, 9};
  const std::vector<uint8_t> other = {4, 0, 0, 0, 1, 2, 3, 5, 9};
  // Two shared pointers to one tensor: the count of 2, not the content, is what the log's "batch
  // 2" reflects.
  const std::vector<std::shared_ptr<const Tensor>> inputs(2, Dense::create(TensorType::int8, {1},
                                                                           Dense::Layout::RowMajor));
  // Counts sync callbacks. Across the three runs below, exactly one is expected.
  int synced = 0;
  const auto sync = [&] { ++synced; };
  // Learning off and no labels gives "forward". Learning on without labels gives "predict".
  // Learning on with labels turns learning on and gives "fit".
  EXPECT_EQ(run_on_hardware(board, program, inputs, nullptr, false, sync).size(), 2u);
  run_on_hardware(board, program, inputs, nullptr, true, sync);
  const std::vector<int> labels = {1, 0};
  run_on_hardware(board, program, inputs, &labels, true, sync);
  EXPECT_EQ(synced, 1);
  EXPECT_EQ(board.log, (std::vector<std::string>{"program", "batch 2", "forward", "batch 2", "predict", "batch 2",
                                                 "learn on", "fit"}));
  // Bytes differing in one place are loaded again.
  board.log.clear();
  run_on_hardware(board, other, inputs, nullptr, false, sync);
  EXPECT_EQ(board.log, (std::vector<std::string>{"program", "batch 2", "learn off", "forward"}));
  // Equal bytes at another address: holds_program must answer false for it.
  const std::vector<uint8_t> copy = other;
  EXPECT_TRUE(holds_program(board, other));
  EXPECT_FALSE(holds_program(board, copy));  // equal bytes of another owner
  EXPECT_FALSE(holds_program(board, program));

  board.log.clear();
  // No-op, because the board's view points into `other`, not `program`.
  unprogram_if_viewing(board, program);  // the board views `other`
  EXPECT_TRUE(board.log.empty());
  unprogram_if_viewing(board, other);
  EXPECT_EQ(board.log, std::vector<std::string>{"unprogram"});
}

TEST(HardwareSequence, NamePartsAndLearningReadBack) {
  testing::Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8), "C1");
  const auto layers = g.list({"C1"});
  GraphFacts graph;
  // C1 is mapped onto two CNP1 components. That is the condition the first sync_learning_vars
  // refusal reports.
  auto pass = std::make_shared<HardwarePass>(
      layers, layers, std::vector<std::vector<Component>>{{Component(T::CNP1, Ident(1, 1, 0)),
                                                           Component(T::CNP1, Ident(2, 1, 0))}},
      Ident(9, 0, 0), nullptr, graph);
  std::vector<uint8_t> program(120, 0);
  // With byte 0 set to 100 in a 120-byte program, the expected split is 104 bytes of info and the
  // remaining 16 of data. The data view starts 104 bytes into the program.
  program[0] = 100;
  const auto make = [&](HwVersion version) {
    return HardwareSequence(testing::FakeDevice::make(version), HardwareConstraints{}, layers, {pass}, program);
  };
  const HardwareSequence sequence = make(Proto_v2);
  EXPECT_EQ(sequence.name(), "HW/C1");
  EXPECT_EQ(sequence.backend(), BackendType::Hardware);
  const auto parts = sequence.program_parts();
  EXPECT_EQ(parts.program_info.size, 104u);
  EXPECT_EQ(parts.program_data.size, 16u);
  EXPECT_EQ(parts.program_data.data, sequence.program().data + 104);

  HardwareSequence two_nps = make(Proto_v2);
  test::expect_error<std::runtime_error>([&] { two_nps.sync_learning_vars(); },
                                         "Learning is not supported for layers mapped on more than 1 NP.");
  // Dropping one component leaves a single NP, so the next check reached is the IP version of an
  // unrecognised product.
  layer_mapping(*g["C1"]).components->pop_back();
  HardwareSequence unknown = make(HwVersion{0xBC, 0xC3, 1, 0});
  test::expect_error<std::runtime_error>([&] { unknown.sync_learning_vars(); },
                                         "Unsupported IP version in sync_learning_vars.");
}

}  // namespace
}  // namespace lumeq
