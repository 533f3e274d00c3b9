/*
 * Runs check_add_constraints and check_concatenate_constraints on small graphs and compares the
 * full MappingStatus text, so both which messages appear and their order are checked. MergeGraph
 * builds an input, two convolutions and the merge layer "M", optionally followed by a Conv2D, and
 * gives an Add layer shifts that pass; tests then overwrite those shifts with set_shifts. One test
 * shows that a shift variable shorter than the others makes the check throw instead of reporting.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mapping/layer_graph.h"
#include "v2/merge_constraint.h"

namespace lumeq {
namespace v2 {
namespace {

using testing::Graph;

// Each constant is matched verbatim, and each appearance in an expected list stands for one
// reported failure, so repeated entries count failing channels.
constexpr const char* kInputShift =
    "This model cannot be mapped in hardware, Add input shift is out of range. The maximum is 15.";
constexpr const char* kOutputShift =
    "This model cannot be mapped in hardware, Add output shift is out of range. Should be in [-4, 3].";
constexpr const char* kNoConvAfter = "Must be followed by a merge layer.";
constexpr const char* kBadInbound = "Inbounds must be of types Conv, Add or Concat.";

template <typename T>
std::shared_ptr<Dense> per_channel(TensorType type, const std::vector<T>& values) {
  auto t = Dense::create(type, Shape{static_cast<uint32_t>(values.size())}, Dense::Layout::RowMajor);
  // memcpy copies values.size() bytes, which covers the whole vector only for one-byte element
  // types such as the uint8_t and int8_t used here.
  std::memcpy(t->buffer()->data(), values.data(), values.size());
  return std::move(t);
}

void set_shifts(Layer& add, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                const std::vector<int8_t>& o) {
  add.variables().set("a_shift", per_channel(TensorType::uint8, a));
  add.variables().set("b_shift", per_channel(TensorType::uint8, b));
  add.variables().set("output_shift", per_channel(TensorType::int8, o));
}

// I (4 channels) -> C1 -> C2; "M" merges C2 and C1 (or `inbounds`); a
// Conv2D "C3" follows unless `last`.
struct MergeGraph {
  Graph g;
  MergeGraph(LayerType type, bool last = false, std::vector<std::string> inbounds = {"C2", "C1"},
             int output_bits = 8) {
    g.add(LayerType::InputData, testing::input_params(4, 4, 4), "I");
    g.add(LayerType::Conv2D, testing::conv_params(4), "C1");
    g.add(LayerType::Conv2D, testing::conv_params(4), "C2");
    // Only an Add receives output_bits and buffer_bits; an output_bits other than 8 is what
    // produces "Output must be 8-bit.".
    g.add(type, type == LayerType::Add ? testing::Params{{"output_bits", output_bits}, {"buffer_bits", 32}}
                                       : testing::Params{},
          "M", inbounds);
    // With last set, "M" has no consumer, which is the case that reports kNoConvAfter.
    if (!last) {
      g.add(LayerType::Conv2D, testing::conv_params(4), "C3");
    }
    if (type == LayerType::Add) {
      // These defaults pass: every input shift is at most 15, and max(0, 15) - 15 = 0 lies in [-4,
      // 3].
      set_shifts(*g["M"], {0, 0, 0, 0}, {15, 15, 15, 15}, {-15, -15, -15, -15});
    }
  }
  std::string add_status() { return check_add_constraints(*g["M"]).to_string(); }
  std::string concat_status() { return check_concatenate_constraints(*g["M"]).to_string(); }
};

// Reproduces the refusal format: the layer prefix, then each message after a single space, in the
// given order.
std::string refused(const std::vector<std::string>& messages) {
  std::string text = "Cannot map layer 'M'.";
  for (const auto& m : messages) {
    text += " " + m;
  }
  return text;
}

TEST(AddConstraints, ShiftRulesPerChannel) {
  struct Row {
    std::vector<uint8_t> a, b;
    std::vector<int8_t> o;
    std::vector<std::string> failures;
  };
  // In the last row channel 1 fails both rules (a = 20 is above 15, and 20 + 0 = 20 is above 3),
  // and channel 2 fails only the output rule (3 + 1 = 4). In the third row channel 3 fails as
  // well, since 15 - 20 = -5.
  const std::vector<Row> rows = {
      {{0, 0, 0, 0}, {15, 15, 15, 15}, {-15, -15, -15, -15}, {}},
      {{0, 0, 0, 0}, {15, 15, 15, 15}, {-19, -12, -19, -19}, {}},  // 15 - 19 = -4, 15 - 12 = 3
      // The larger shift plus the output shift must stay in [-4, 3]: 15 - 4 = 11.
      {{0, 0, 0, 0}, {15, 15, 15, 15}, {-4, -15, -15, -20}, {kOutputShift, kOutputShift}},
      {{0, 0, 0, 0}, {0, 16, 0, 0}, {0, -16, 0, 0}, {kInputShift}},
      {{0, 16, 0, 0}, {0, 0, 0, 16}, {0, -16, 0, -16}, {kInputShift, kInputShift}},
      {{3, 3, 3, 3}, {1, 1, 1, 1}, {-7, -7, -7, -7}, {}},  // 3 - 7 = -4
      {{3, 3, 3, 3}, {1, 1, 1, 1}, {0, 1, 0, 0}, {kOutputShift}},    // 3 + 1 = 4
      {{3, 3, 3, 3}, {1, 1, 1, 1}, {0, 0, -8, 0}, {kOutputShift}},   // 3 - 8 = -5
      // Channel by channel, the input rule before the output rule.
      {{0, 20, 3, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}, {kInputShift, kOutputShift, kOutputShift}},
  };
  for (const Row& row : rows) {
    // A fresh graph per row keeps one row's shifts from affecting the next.
    MergeGraph m(LayerType::Add);
    set_shifts(*m.g["M"], row.a, row.b, row.o);
    EXPECT_EQ(m.add_status(), row.failures.empty() ? "Success." : refused(row.failures));
  }
}

TEST(AddConstraints, OutputWidthAndLinks) {
  EXPECT_EQ(MergeGraph(LayerType::Add, false, {"C2", "C1"}, 4).add_status(), refused({"Output must be 8-bit."}));
  EXPECT_EQ(MergeGraph(LayerType::Add, true).add_status(), refused({kNoConvAfter}));

  // Every rule in order: output width, shifts, the consumer, the inbounds.
  MergeGraph m(LayerType::Add, true, {"C2", "C1"}, 4);
  m.g.add(LayerType::Dense1D, testing::dense_params(10), "D1", {"C1"});
  m.g.add(LayerType::Dense1D, testing::dense_params(10), "D2", {"C1"});
  m.g.add(LayerType::Add, {{"output_bits", 4}, {"buffer_bits", 32}}, "M2", {"D1", "D2"});
  // The consumer D3 is a Dense1D, and kNoConvAfter is still reported even though M2 has a
  // consumer.
  m.g.add(LayerType::Dense1D, testing::dense_params(10), "D3", {"M2"});
  // Ten channels with a = 16 fail the input rule once each, while max(16, 0) - 16 = 0 passes the
  // output rule, hence ten input messages and no output message.
  set_shifts(*m.g["M2"], std::vector<uint8_t>(10, 16), std::vector<uint8_t>(10, 0), std::vector<int8_t>(10, -16));
  const MappingStatus status = check_add_constraints(*m.g["M2"]);
  std::string expected = "Output must be 8-bit.";
  for (int i = 0; i < 10; ++i) {
    expected += std::string(" ") + kInputShift;
  }
  expected += std::string(" ") + kNoConvAfter + " " + kBadInbound;  // the bad inbound stands once
  EXPECT_EQ(status.to_string(), "Cannot map layer 'M2'. " + expected);
}

TEST(AddConstraints, SameInboundTwiceOverridesEverything) {
  MergeGraph m(LayerType::Add, true, {"C1", "C1"}, 4);
  set_shifts(*m.g["M"], {0, 0, 0, 0}, {20, 20, 20, 20}, {0, 0, 0, 0});
  // This graph would also fail the output width (4 bits), the shifts (b = 20) and the consumer
  // rule (last is set), yet only the duplicate-inbound message is expected.
  EXPECT_EQ(m.add_status(), refused({"Add inbounds must come from different layers."}));
}

TEST(AddConstraints, ShortShiftVariableIsNotRead) {
  // The layer sizes its variables, so a short one needs a hand-made layer
  // variable: a one-channel b_shift behind a four-channel a_shift.
  MergeGraph m(LayerType::Add);
  auto& vars = dynamic_cast<LayerImpl&>(*m.g["M"]).variables();
  auto& impl = dynamic_cast<VariablesImpl&>(vars);
  impl.add_variable("b_shift", TensorType::uint8, Shape{1}, Dense::Layout::RowMajor);
  try {
    // The one-element b_shift makes the check throw this range error rather than return a refusal
    // status.
    check_add_constraints(*m.g["M"]);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Coordinates are out-of-range");
  }
}

TEST(ConcatenateConstraints, Links) {
  // Concatenate follows the same consumer and duplicate-inbound rules as Add, with its own wording
  // for the duplicate.
  EXPECT_EQ(MergeGraph(LayerType::Concatenate).concat_status(), "Success.");
  EXPECT_EQ(MergeGraph(LayerType::Concatenate, true).concat_status(), refused({kNoConvAfter}));
  EXPECT_EQ(MergeGraph(LayerType::Concatenate, true, {"C1", "C1"}).concat_status(),
            refused({"Concatenate inbounds must come from different layers."}));

  // A Dense1D first inbound; a Conv2D follows.
  Graph g;
  g.add(LayerType::InputData, testing::input_params(4, 4, 4), "I");
  g.add(LayerType::Dense1D, testing::dense_params(10), "D1");
  g.add(LayerType::Dense1D, testing::dense_params(6), "D2", {"I"});
  g.add(LayerType::Concatenate, {}, "M", {"D1", "D2"});
  g.add(LayerType::Conv2D, testing::conv_params(4, 1), "C");
  // Only the inbound rule fails: the Conv2D consumer satisfies the consumer rule, and a Dense1D
  // inbound is not Conv, Add or Concat.
  EXPECT_EQ(check_concatenate_constraints(*g["M"]).to_string(), refused({kBadInbound}));
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
