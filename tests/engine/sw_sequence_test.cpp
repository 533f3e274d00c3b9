/*
 * Checks the software engine on fake layers whose work per node is a chain of integer functions
 * set per layer name in FakeSetup::chains. build_routing must send each node's output to the right
 * node slots. sw::Sequence::forward_samples must give the same per-sample results in sample order
 * at any thread count, raise the error of the lowest failing sample, handle empty and input-only
 * sequences, and pass labels to learning layers. Tests that change the thread count set it back to
 * testing::max_thread_count(), so later tests run with all threads. The last test checks that
 * SoftwareBackend::map extends the last software sequence.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "engine/software_backend.h"
#include "engine/sw_routing.h"
#include "engine/sw_sequence.h"
#include "fake_graph.h"

namespace lumeq {
namespace {

using testing::FakeSetup;
using testing::fake_input;
using testing::fake_layer;
using testing::ints;
using testing::values_of;
using Targets = sw::Routing::Targets;

// Sample i holds i*10+k for each k below width, so with width 3 sample 2 is {20, 21, 22}. The
// first value divided by 10 gives back the sample index, which later chains rely on.
std::vector<std::shared_ptr<const Tensor>> samples(size_t count, size_t width = 3) {
  std::vector<std::shared_ptr<const Tensor>> out;
  for (size_t i = 0; i < count; ++i) {
    std::vector<int32_t> v(width);
    for (size_t k = 0; k < width; ++k) {
      v[k] = static_cast<int32_t>(i * 10 + k);
    }
    out.push_back(ints(v));
  }
  return out;
}

// A (InputData) -> B (3 nodes) -> C (3 nodes); D adds B and C.
struct Diamond : FakeSetup {
  std::shared_ptr<Layer> a = fake_input("A");
  std::shared_ptr<Layer> b = fake_layer("B", {a});
  std::shared_ptr<Layer> c = fake_layer("C", {b});
  std::shared_ptr<Layer> d = fake_layer("D", {b, c});

  Diamond() {
    chains["B"] = {[](int v) { return v + 1; }, [](int v) { return v * 2; }, [](int v) { return v - 3; }};
    chains["C"] = {[](int v) { return v * 3; }, [](int v) { return v + 5; }, [](int v) { return -v; }};
    chains["D"] = {[](int v) { return v + 100; }};
  }
  // Folds the chains of B and C as D sees them. For x = 0, b = (0+1)*2-3 = -1 and c = -(-1*3+5) =
  // -2, so the result is -1 - 2 + 100 = 97.
  static int32_t expected(int32_t x) {
    const int32_t b = (x + 1) * 2 - 3;
    const int32_t c = -(b * 3 + 5);
    return b + c + 100;
  }
};

TEST(SwRouting, DiamondTable) {
  Diamond g;
  sw::Sequence seq({g.a, g.b, g.c, g.d}, g.setup());
  sw::Graph run;
  // Nodes 0-2 stand for B's three steps, 3-5 for C's three steps and 6 for D.
  for (const auto& layer : {g.b, g.b, g.b, g.c, g.c, g.c, g.d}) {
    run.push_back(std::make_shared<sw::Node>(sw::Node{{}, layer}));
  }
  const sw::Routing r = sw::build_routing(run);
  // Entry 0 routes the sequence input A to node 0, and entry n+1 lists where node n's output goes.
  // The last B node (entry 3) feeds both the first C node and slot 0 of D. The last C node feeds
  // slot 1 of D. D's output goes nowhere inside the run, so D alone counts 2 slots.
  const std::vector<Targets> expected = {{{0, 0}}, {{1, 0}}, {{2, 0}}, {{3, 0}, {6, 0}},
                                         {{4, 0}}, {{5, 0}}, {{6, 1}}, {}};
  EXPECT_EQ(r.entries, expected);
  EXPECT_EQ(r.slot_counts, (std::vector<size_t>{1, 1, 1, 1, 1, 1, 2}));
}

TEST(SwRouting, InputDataAndOutsideLayers) {
  auto outside1 = fake_layer("X");
  auto outside2 = fake_layer("Y");
  auto p = fake_layer("P", {outside1});
  auto relay = fake_input("I", {p});  // an InputData that follows P stands for P
  auto q = fake_layer("Q", {relay});
  auto merge = fake_layer("M", {outside1, outside2});
  sw::Graph run;
  for (const auto& layer : {p, q, merge}) {
    run.push_back(std::make_shared<sw::Node>(sw::Node{{}, layer}));
  }
  const sw::Routing r = sw::build_routing(run);
  // P's outside input X and M's inputs X and Y are all fed from entry 0, the sequence input, each
  // in its own slot. Q, whose parent is the InputData I, takes P's output, and neither Q nor M
  // feeds anything.
  const std::vector<Targets> expected = {{{0, 0}, {2, 0}, {2, 1}}, {{1, 0}}, {}, {}};
  EXPECT_EQ(r.entries, expected);
}

TEST(SwSequence, DiamondRunsAndKeepsOrderAtEveryThreadCount) {
  Diamond g;
  sw::Sequence seq({g.a, g.b, g.c, g.d}, g.setup());
  // The name joins the first and last layer names after the SW prefix.
  EXPECT_EQ(seq.name(), "SW/A-D");
  ASSERT_EQ(seq.passes().size(), 1u);
  EXPECT_EQ(seq.passes()[0]->layers.size(), 4u);
  EXPECT_EQ(seq.backend(), BackendType::Software);
  EXPECT_TRUE(seq.program().empty());

  const auto inputs = samples(37);
  const int all = testing::max_thread_count();
  std::vector<std::vector<int32_t>> reference;
  // The first pass is checked against Diamond::expected. Each later thread count must reproduce it
  // exactly, so outputs stay in sample order however the samples are spread over threads.
  for (int threads : {1, 2, 3, all}) {
    testing::set_thread_count(threads);
    const auto out = seq.forward_samples(inputs, nullptr);
    ASSERT_EQ(out.size(), inputs.size());
    std::vector<std::vector<int32_t>> got;
    for (const auto& t : out) {
      got.push_back(values_of(*t));
    }
    if (reference.empty()) {
      reference = got;
      for (size_t i = 0; i < inputs.size(); ++i) {
        for (size_t k = 0; k < 3; ++k) {
          ASSERT_EQ(got[i][k], Diamond::expected(static_cast<int32_t>(i * 10 + k)));
        }
      }
    }
    EXPECT_EQ(got, reference) << threads << " threads";
  }
  // Restores the full thread count so later tests do not run with fewer threads.
  testing::set_thread_count(all);
}

TEST(SwSequence, FailingSampleSurfacesLowestErrorInCaller) {
  FakeSetup s;
  auto a = fake_input("A");
  auto b = fake_layer("B", {a});
  s.chains["B"] = {[](int v) {
    if (v % 10 == 0 && v / 10 % 7 == 5) {  // samples 5, 12, 19, ...
      throw std::runtime_error("bad sample " + std::to_string(v / 10));
    }
    return v;
  }};
  sw::Sequence seq({a, b}, s.setup());
  for (int threads : {1, 4, testing::max_thread_count()}) {
    testing::set_thread_count(threads);
    try {
      seq.forward_samples(samples(40), nullptr);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      // Samples 5, 12, 19, 26 and 33 all fail. Whichever thread fails first, the caller must see
      // sample 5's error.
      EXPECT_STREQ(e.what(), "bad sample 5");
    }
  }
  testing::set_thread_count(testing::max_thread_count());
}

// A thread held up on one sample must not hold back the samples after it:
// sample 0 waits until every other sample has run, which only free threads
// taking the rest can give it (with a fixed block of samples per thread, the
// ones behind sample 0 would wait for it, and it for them, for good: the
// minute's bound only ends a test that fails, however busy the machine).
TEST(SwSequence, FreeThreadsTakeTheSamplesOfABusyOne) {
  FakeSetup s;
  auto a = fake_input("A");
  auto b = fake_layer("B", {a});
  std::atomic<int> others{0};
  s.chains["B"] = {[&others](int v) {
    if (v != 0) {
      others += v % 10 == 0;  // once per sample
      return v;
    }
    // Sample 0 polls until the other 39 samples have each run once. The 60-second limit only ends
    // a run that would otherwise hang, and the -1 it then returns fails the check below.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (others.load() < 39 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return others.load() == 39 ? 1 : -1;
  }};
  sw::Sequence seq({a, b}, s.setup());
  // With two threads, one is stuck on sample 0, so the other must take all 39 remaining samples.
  testing::set_thread_count(2);
  const auto out = seq.forward_samples(samples(40), nullptr);
  testing::set_thread_count(testing::max_thread_count());
  EXPECT_EQ(values_of(*out.at(0)).at(0), 1);
  // B's chain returns every nonzero value as it is, so the last sample comes back unchanged.
  EXPECT_EQ(values_of(*out.at(39)), (std::vector<int32_t>{390, 391, 392}));
}

TEST(SwSequence, EmptyCases) {
  FakeSetup s;
  auto a = fake_input("A");
  auto b = fake_layer("B", {a});
  s.chains["B"] = {[](int v) { return v; }};
  sw::Sequence seq({a, b}, s.setup());
  EXPECT_TRUE(seq.forward_samples({}, nullptr).empty());

  // Only InputData layers: nothing to compute, the inputs come back.
  sw::Sequence inputs_only({a}, s.setup());
  EXPECT_EQ(inputs_only.name(), "SW/A");
  const auto in = samples(3);
  const auto out = inputs_only.forward_samples(in, nullptr);
  ASSERT_EQ(out.size(), 3u);
  // Comparing the shared pointers shows that the very same tensor objects are returned.
  EXPECT_EQ(out[2], in[2]);
}

TEST(SwSequence, OperationWithoutResultIsAnError) {
  FakeSetup s;
  auto a = fake_layer("A");
  sw::LayerSetup setup = s.setup();
  // Replaces the node builder so that the only node's operation returns a null tensor, which
  // forward_samples must refuse with a runtime_error.
  setup.graph = [](std::shared_ptr<Layer> layer) {
    sw::Operation nothing = [](const std::vector<std::shared_ptr<const Dense>>&, const Layer&) {
      return std::shared_ptr<const Dense>();
    };
    return sw::Graph{std::make_shared<sw::Node>(sw::Node{nothing, layer})};
  };
  sw::Sequence seq({a}, setup);
  EXPECT_THROW(seq.forward_samples(samples(2), nullptr), std::runtime_error);
}

// B then a learning layer L whose chain is potentials then activation.
struct Learner : FakeSetup {
  std::shared_ptr<Layer> a = fake_input("A");
  std::shared_ptr<Layer> b = fake_layer("B", {a});
  std::shared_ptr<Layer> l = fake_layer("L", {b}, true);
  Learner() {
    chains["B"] = {[](int v) { return v + 1; }};
    // L's two steps run in turn: the first gives the potentials, the second the activation.
    // g.learned records, per sample, L's input, the potentials and the label.
    chains["L"] = {[](int v) { return v * 2; }, [](int v) { return v + 1000; }};
  }
};

TEST(SwSequence, LabelsReachTheLearningStepInSampleOrder) {
  struct Case {
    std::vector<int> labels;
    std::vector<int> expected;
  };
  // No labels gives -1 for each sample, one label goes to every sample, and three labels go to the
  // three samples in order.
  for (const Case& c : {Case{{}, {-1, -1, -1}}, Case{{7}, {7, 7, 7}}, Case{{4, 5, 6}, {4, 5, 6}}}) {
    Learner g;
    sw::Sequence seq({g.a, g.b, g.l}, g.setup());
    const auto out = seq.forward_samples(samples(3), &c.labels);
    ASSERT_EQ(g.learned.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // B adds 1 to the first value i*10, so L sees 1, 11 and 21, and its output is that value
      // times 2 plus 1000.
      const int input = static_cast<int>(i * 10) + 1;
      EXPECT_EQ(g.learned[i], (std::array<int, 3>{input, input * 2, c.expected[i]}));
      EXPECT_EQ(values_of(*out[i])[0], input * 2 + 1000);
    }
  }
}

TEST(SwSequence, LearningLayerAloneWorksOnTheInputs) {
  Learner g;
  sw::Sequence seq({g.a, g.l}, g.setup());
  const std::vector<int> labels = {3};
  const auto out = seq.forward_samples(samples(2), &labels);
  ASSERT_EQ(g.learned.size(), 2u);
  // Without B, L takes sample 1's first value 10 directly: the potentials are 20, the single label
  // 3 is used, and the output is 20 + 1000.
  EXPECT_EQ(g.learned[1], (std::array<int, 3>{10, 20, 3}));
  EXPECT_EQ(values_of(*out[1])[0], 1020);
}

TEST(SwSequence, LabelsRefusedBeforeAnySampleRuns) {
  Learner g;
  auto plain = fake_layer("P", {g.b});
  g.chains["P"] = {[](int v) { return v; }};
  sw::Sequence cannot({g.a, g.b, plain}, g.setup());
  const std::vector<int> labels = {1};
  try {
    // P, the last layer, is not a learning layer, so the labels are refused.
    cannot.forward_samples(samples(4), &labels);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The layer P cannot learn: only a layer compiled for learning can be fitted.");
  }
  // g.calls stays 0, showing the check happens before any chain runs.
  EXPECT_EQ(g.calls, 0);

  sw::Sequence can({g.a, g.b, g.l}, g.setup());
  const std::vector<int> three = {1, 2, 3};
  // Three labels for four samples is neither one label nor one per sample. It is refused as
  // invalid_argument, again before any sample runs.
  EXPECT_THROW(can.forward_samples(samples(4), &three), std::invalid_argument);
  EXPECT_EQ(g.calls, 0);
}

TEST(SoftwareBackend, ExtendsTheLastSoftwareSequence) {
  FakeSetup s;
  auto a = fake_layer("a");
  auto b = fake_layer("b", {a});
  s.chains["a"] = {[](int v) { return v + 1; }};
  s.chains["b"] = {[](int v) { return v * 3; }};
  std::vector<std::shared_ptr<Sequence>> sequences = {std::make_shared<sw::Sequence>(
      std::vector<std::shared_ptr<Layer>>{a}, s.setup())};
  EXPECT_EQ(sequences[0]->name(), "SW/a");

  SoftwareBackend backend;
  EXPECT_EQ(backend.type(), BackendType::Software);
  std::vector<std::shared_ptr<Layer>> layers = {b};
  // The backend appends b to the existing software sequence rather than making a new one, and
  // removes it from the remaining layers.
  const MappingStatusGroup status = backend.map(&layers, &sequences, nullptr);
  EXPECT_FALSE(status.failed);
  EXPECT_EQ(status.to_string(), "Success.");
  EXPECT_TRUE(layers.empty());
  ASSERT_EQ(sequences.size(), 1u);
  EXPECT_EQ(sequences[0]->name(), "SW/a-b");
  auto& seq = dynamic_cast<ForwardableSequence&>(*sequences[0]);
  // a then b on input 2 gives (2+1)*3 = 9.
  EXPECT_EQ(values_of(*seq.forward_samples({ints({2})}, nullptr)[0]), (std::vector<int32_t>{9}));
}

}  // namespace
}  // namespace lumeq
