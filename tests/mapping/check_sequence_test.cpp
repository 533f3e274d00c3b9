/*
 * Runs two checks on hand-cut sequences, each as a table of rows fed through one loop.
 * check_sequences, given the Hybrid backend type, decides where temporal layers may sit among
 * hardware sequences. check_sequence_inputs decides which earlier outputs a sequence's layers may
 * read. Each sequence is built from named layer lists of a small test graph, so a row fixes
 * exactly how the model is split into sequences and passes. A row with an empty error must pass;
 * any other must throw std::runtime_error with that message.
 */
#include "mapping/check_sequence.h"

#include <gtest/gtest.h>

#include "../common/expect_error.h"
#include "layer_graph.h"
#include "mapping/graph_utils.h"

namespace lumeq {
namespace {

using testing::Graph;

// A sequence of the given backend whose passes hold the named layers.
class ListedSequence : public Sequence {
 public:
  // Each LayerList becomes its own Pass, in the given order, with only its layers set, so a
  // sequence built from N lists has N passes.
  ListedSequence(BackendType backend, const std::vector<LayerList>& passes) : backend_(backend) {
    for (const auto& layers : passes) {
      auto pass = std::make_shared<Pass>();
      pass->layers = layers;
      passes_.push_back(pass);
    }
  }
  const std::vector<std::shared_ptr<Pass>>& passes() const override { return passes_; }
  BackendType backend() const override { return backend_; }
  ByteView program() const override { return {}; }
  ProgramParts program_parts() const override { return {}; }
  std::string name() const override { return ""; }

 private:
  BackendType backend_;
  std::vector<std::shared_ptr<Pass>> passes_;
};

// hw and sw differ only in the backend they stamp on the sequence, so each row reads as a cut of
// the model into hardware and software sequences.
std::shared_ptr<Sequence> hw(const std::vector<LayerList>& passes) {
  return std::make_shared<ListedSequence>(BackendType::Hardware, passes);
}
std::shared_ptr<Sequence> sw(const std::vector<LayerList>& passes) {
  return std::make_shared<ListedSequence>(BackendType::Software, passes);
}

// I (1x1x8) -> C -> B (BufferTempConv) -> D -> E -> A (Add [E, D]) -> F.
struct TemporalGraph {
  // As the chain above draws it, E reads D and A merges E with D, so D's output also reaches A
  // past E; B is the only temporal layer.
  TemporalGraph() {
    g.add(LayerType::InputData, testing::input_params(1, 1, 8), "I");
    g.add(LayerType::Conv2D, testing::conv_params(8, 1), "C");
    g.add(LayerType::BufferTempConv, testing::temporal_params(8, 4), "B");
    g.add(LayerType::Conv2D, testing::conv_params(8, 1), "D");
    g.add(LayerType::Conv2D, testing::conv_params(8, 1), "E");
    g.add(LayerType::Add, testing::add_params(), "A", {"E", "D"});
    g.add(LayerType::Conv2D, testing::conv_params(8, 1), "F");
  }
  Graph g;
};

TEST(CheckSequences, TemporalLayersOnHardware) {
  TemporalGraph t;
  const Graph& g = t.g;
  struct Row {
    const char* what;
    std::vector<std::shared_ptr<Sequence>> sequences;
    std::string error;  // empty: accepted
  };
  // In the third row the expected message names C, the first layer of the first hardware sequence,
  // although B sits in the second; in the fourth it names B, which shares a hardware sequence with
  // the merge A.
  const std::vector<Row> rows = {
      {"one hardware sequence, no skip connection", {hw({g.list({"C"}), g.list({"B"})})}, ""},
      {"temporal layers in software only", {sw({g.list({"C", "B"})}), hw({g.list({"E", "A", "F"})}),
                                            sw({g.list({"B"})})}, ""},
      {"two hardware sequences, the temporal layer in the second",
       {hw({g.list({"C"})}), sw({g.list({"D"})}), hw({g.list({"B"})})},
       "Cannot map layer 'C'. Model cannot have temporal layers with several hardware sequences."},
      {"a skip connection beside the temporal layer",
       {hw({g.list({"C", "B", "D"}), g.list({"E", "A", "F"})})},
       "Cannot map layer 'B'. Model cannot have both temporal layers and skip connections in a hardware "
       "sequence."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.error.empty()) {
      EXPECT_NO_THROW(check_sequences(row.sequences, BackendType::Hybrid));
    } else {
      // The lambda captures the row by reference; the row outlives the call, since rows is held
      // for the whole loop.
      test::expect_error<std::runtime_error>([&] { check_sequences(row.sequences, BackendType::Hybrid); },
                                             row.error);
    }
  }
}

// A sequence is given only the last layer of the sequence before it (the
// model input for the first), whatever the backends.
TEST(CheckSequenceInputs, ALayerReadsItsOwnSequenceOrTheOutputBefore) {
  Graph g;
  testing::build_skip_graph(&g);  // I -> C1 -> C2 -> C3 -> A [C3, C1] -> C4 -> F
  Graph shortcut;
  testing::build_input_shortcut(&shortcut);  // I -> a -> b -> S [b, I] -> c
  struct Row {
    const char* what;
    std::vector<std::shared_ptr<Sequence>> sequences;
    std::string error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"one sequence", {sw({g.list({"C1", "C2", "C3", "A", "C4", "F"})})}, ""},
      {"cut after the skip's source", {sw({g.list({"C1"})}), hw({g.list({"C2", "C3"}), g.list({"A", "C4", "F"})})},
       ""},
      {"cut after the merge", {hw({g.list({"C1", "C2", "C3"}), g.list({"A", "C4"})}), sw({g.list({"F"})})}, ""},
      {"cut inside the skip", {hw({g.list({"C1", "C2"})}), sw({g.list({"C3", "A", "C4", "F"})})},
       "Cannot map layer 'A'. It reads 'C1', but its sequence receives only the output of 'C2'."},
      {"the skip's source two sequences before",
       {sw({g.list({"C1"})}), hw({g.list({"C2"})}), sw({g.list({"C3", "A", "C4", "F"})})},
       "Cannot map layer 'A'. It reads 'C1', but its sequence receives only the output of 'C2'."},
      {"the model input read by a later sequence",
       {sw({shortcut.list({"a"})}), hw({shortcut.list({"b"})}), sw({shortcut.list({"S", "c"})})},
       "Cannot map layer 'S'. It reads 'I', but its sequence receives only the output of 'b'."},
      {"the model input read by the first", {sw({shortcut.list({"a", "b", "S"})}), hw({shortcut.list({"c"})})}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.error.empty()) {
      EXPECT_NO_THROW(check_sequence_inputs(row.sequences));
    } else {
      test::expect_error<std::runtime_error>([&] { check_sequence_inputs(row.sequences); }, row.error);
    }
  }
}

}  // namespace
}  // namespace lumeq
