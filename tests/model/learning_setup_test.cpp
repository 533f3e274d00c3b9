/*
 * Checks how compiling a model with LumeqUnsupervised learning parameters prepares a
 * FullyConnected layer for training. After a valid compile, each neuron holds a binary weight row
 * with exactly num_weights ones, plus one "thswap" value and a zero "threshold_learning" value.
 * Compiled builds a one-input model, and ones_per_neuron reads the weights back in column-major
 * order. The tests then cover a repeat compile, refused parameters and layers, a refused oversized
 * count, concurrent compiles on several threads, and random_ones_n_of_k on its own. A refused
 * compile must leave no learning parameters and no new variables behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "model/learning_setup.h"
#include "model_fakes.h"

namespace lumeq {
namespace {

using namespace model_test;

using Entries = std::map<std::string, double>;

// Every value here passes the checks exercised in Refusals, and each test changes one key at a
// time from this base; num_classes 0 is accepted, as the loop over class counts confirms.
Entries valid_learning(double num_weights = 3) {
  return {{"num_weights", num_weights},   {"num_classes", 0},    {"initial_plasticity", 0.5},
          {"learning_competition", 0.25}, {"min_plasticity", 0}, {"plasticity_decay", 1}};
}

// A model InputData (inputs, 1, 1) of `input_bits` -> FullyConnected of `units`.
struct Compiled {
  ModelImpl model;
  std::shared_ptr<LayerImpl> fc;

  // The defaults give 4 units over 8 one-bit inputs with one-bit weights; input_bits or
  // weights_bits above 1 makes compilation refuse the layer.
  explicit Compiled(int units = 4, uint32_t inputs = 8, int input_bits = 1, int weights_bits = 1) {
    model.add(input_layer(inputs, 1, 1, input_bits, 0, "in"));
    fc = learning_layer(units, "fc", weights_bits);
    model.add(fc);
  }
  FullyConnected* layer() const { return static_cast<FullyConnected*>(fc.get()); }
  void compile(const Entries& entries) {
    model.compile(*LearningParams::create(LearningType::LumeqUnsupervised, entries));
  }
  // Ones of each neuron's row of the ColMajor (units, inputs, 1, 1) weights.
  std::vector<int> ones_per_neuron() const {
    const auto weights = fc->variables().get("weights");
    const uint32_t units = weights->dimensions()[0];
    // per is the row length of one neuron: with 6 units over 8 inputs the tensor has 48 values,
    // and 48 / 6 gives 8.
    const uint64_t per = weights->size() / units;
    const auto* w = reinterpret_cast<const int8_t*>(weights->buffer()->data());
    std::vector<int> ones(units, 0);
    // With column-major storage, neuron j's p-th weight sits at j + units * p; with 6 units,
    // neuron 2 reads indices 2, 8, 14 and so on.
    for (uint32_t j = 0; j < units; ++j) {
      for (uint64_t p = 0; p < per; ++p) {
        // Every weight must be a single bit, so the sum below counts the ones.
        EXPECT_TRUE(w[j + units * p] == 0 || w[j + units * p] == 1);
        ones[j] += w[j + units * p];
      }
    }
    return ones;
  }
};

TEST(LearningSetup, EveryNeuronGetsExactlyNumWeightsOnes) {
  // 2.5 checks a fractional count, and 8.0 equals the input count, so a neuron may have every
  // weight set.
  for (double nw : {1.0, 2.5, 3.0, 4.0, 5.0, 7.0, 8.0}) {
    Compiled c(6, 8);
    c.compile(valid_learning(nw));
    // static_cast truncates toward zero, so num_weights 2.5 expects 2 ones per neuron.
    const int expected = static_cast<int>(nw);
    EXPECT_EQ(c.ones_per_neuron(), std::vector<int>(6, expected)) << nw;
    const auto thswap = c.fc->variables().get("thswap");
    const auto thresholds = c.fc->variables().get("threshold_learning");
    ASSERT_EQ(thswap->dimensions(), (Shape{6}));
    for (uint32_t j = 0; j < 6; ++j) {
      // thswap uses the untruncated count, and std::round rounds halves away from zero: 3 gives
      // round(1.5) = 2, 5 gives 3, and 2.5 gives round(1.25) = 1.
      EXPECT_EQ(thswap->data<int32_t>()[j], static_cast<int32_t>(std::round(0.5 * nw))) << nw;
      EXPECT_EQ(thresholds->data<int32_t>()[j], 0);
    }
  }
}

TEST(LearningSetup, CompilingAgainKeepsTheLearnedState) {
  Compiled c;
  c.compile(valid_learning(2));
  const auto before = c.fc->variables().get("weights");
  const std::vector<char> bytes(before->buffer()->data(), before->buffer()->data() + before->buffer()->size());
  // Compiling the layer again with num_weights 5 must leave the pattern of 2 ones per neuron byte
  // for byte, so an existing pattern is not redrawn.
  compile_layer(c.layer(), *LearningParams::create(LearningType::LumeqUnsupervised, valid_learning(5)));
  const auto after = c.fc->variables().get("weights");
  EXPECT_EQ(std::vector<char>(after->buffer()->data(), after->buffer()->data() + after->buffer()->size()), bytes);
  EXPECT_TRUE(c.fc->is_modified());
}

TEST(LearningSetup, Refusals) {
  struct Case {
    std::string key;
    double value;
    std::string message;
  };
  // Each case runs against a 4-unit layer. NAN fails the range checks because every comparison
  // with NaN is false.
  const std::vector<Case> cases = {
      {"num_weights", 0, "The number of weights must be strictly positive for the Layer to be trained."},
      {"num_weights", -3, "The number of weights must be strictly positive for the Layer to be trained."},
      {"num_weights", NAN, "The number of weights must be strictly positive for the Layer to be trained."},
      {"num_classes", 3, "The number of neurons must be a multiple of the number of classes."},
      {"num_classes", 8, "The number of neurons must be a multiple of the number of classes."},
      {"initial_plasticity", 1.01, "The initial plasticity must be between 0 and 1."},
      {"learning_competition", -0.1, "The learning competition must be between 0 and 1."},
      {"min_plasticity", NAN, "The minimum plasticity must be between 0 and 1."},
      {"plasticity_decay", 2, "The plasticity decay must be between 0 and 1."},
  };
  for (const Case& c : cases) {
    Compiled model(4);
    Entries entries = valid_learning();
    // Only one key differs from the valid base, so the expected message points at that key.
    entries[c.key] = c.value;
    expect_error<std::invalid_argument>([&] { model.compile(entries); }, c.message);
    // After a refusal the model holds no learning parameters and the layer has gained no thswap,
    // so the checks run before anything is written.
    EXPECT_EQ(model.model.learning(), nullptr) << c.key;
    EXPECT_FALSE(model.fc->variables().has("thswap")) << c.key;
  }
  // With 4 units, 0, 2 and 4 classes are accepted, while 3 and 8 above are refused because neither
  // divides 4.
  for (double classes : {0.0, 2.0, 4.0}) {
    Compiled model(4);
    Entries entries = valid_learning();
    entries["num_classes"] = classes;
    EXPECT_NO_THROW(model.compile(entries)) << classes;
  }

  Compiled two_bit_weights(4, 8, 1, 2);
  expect_error<std::invalid_argument>([&] { two_bit_weights.compile(valid_learning()); },
                                      "Only layers with binary weights can be trained.");
  Compiled wide_inputs(4, 8, 4);
  expect_error<std::invalid_argument>([&] { wide_inputs.compile(valid_learning()); },
                                      "Only layers receiving binary inputs can be trained.");
  // This layer is never added to a model.
  auto loose = std::static_pointer_cast<FullyConnected>(learning_layer(4, "loose"));
  expect_error<std::invalid_argument>(
      [&] { compile_layer(loose.get(), *LearningParams::create(LearningType::LumeqUnsupervised, valid_learning())); },
      "Cannot compile a layer that is not part of a Model.");
  // The layer is detached here as well, yet the expected message is about the type, so the
  // learning type is checked before model membership.
  expect_error<std::invalid_argument>(
      [&] { compile_layer(loose.get(), *LearningParams::create(static_cast<LearningType>(1), valid_learning())); },
      "Learning type not supported.");
}

TEST(LearningSetup, TooManyWeightsChangesNothing) {
  Compiled c(4, 8);
  // Nine ones cannot fit in a row of 8 inputs, and the message quotes both counts.
  expect_error<std::out_of_range>([&] { c.compile(valid_learning(9)); },
                                  "Cannot set 9 values for a tensor of size 8");
  // The failure leaves neither threshold_learning nor thswap on the layer.
  EXPECT_FALSE(c.fc->variables().has("threshold_learning"));
  EXPECT_FALSE(c.fc->variables().has("thswap"));
  // A second attempt with a valid count sets the pattern up in full.
  c.compile(valid_learning(3));
  EXPECT_EQ(c.ones_per_neuron(), std::vector<int>(4, 3));
}

// One model per thread: the models draw their patterns from the one
// generator of the process at once. The thread sanitizer build reports a
// generator drawn from without a lock.
TEST(LearningSetup, ModelsCompileOnSeveralThreads) {
  constexpr int kThreads = 6;
  // ready serves as a start barrier: each thread counts itself in and yields until all six have,
  // so the compiles overlap.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ready, t] {
      ++ready;
      while (ready.load() < kThreads) {
        std::this_thread::yield();
      }
      for (int round = 0; round < 4; ++round) {
        Compiled c(16, 64);
        // num_weights runs from 1 to 64 and never exceeds the 64 inputs; for t = 5 and round 3,
        // (35 + 39) % 64 = 10, which gives 11.
        c.compile(valid_learning(1 + (t * 7 + round * 13) % 64));
        EXPECT_EQ(c.ones_per_neuron(), std::vector<int>(16, 1 + (t * 7 + round * 13) % 64)) << t << " " << round;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
}

TEST(LearningSetup, RandomPicks) {
  // Asking for more picks than there are values throws out_of_range.
  expect_error<std::out_of_range>([] { random_ones_n_of_k(3, 2); }, "Cannot pick 3 values out of 2");
  EXPECT_TRUE(random_ones_n_of_k(0, 0).empty());
  // Taking all 50 of 50 must yield 50 distinct values with a maximum of 49, so the picks are
  // exactly the indices 0 to 49.
  const auto picks = random_ones_n_of_k(50, 50);
  EXPECT_EQ(std::set<uint32_t>(picks.begin(), picks.end()).size(), 50u);
  EXPECT_EQ(*std::max_element(picks.begin(), picks.end()), 49u);
}

}  // namespace
}  // namespace lumeq
