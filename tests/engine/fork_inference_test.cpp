// A child forked while threads of its parent run inferences runs its own,
// whatever those threads held at the fork: the packed weights of the
// layers, the working buffers, the model's mapping gate and the thread pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/forked_children.h"
#include "model_reference.h"

namespace lumeq {
namespace {

using namespace reference;

constexpr int kModels = 4;
constexpr int kLayers = 10;

// A chain of small convolutions, each keeping packed weights: an inference
// spends much of its time in and out of those caches.
std::unique_ptr<Model> convolution_chain(unsigned seed) {
  auto model = Model::create();
  std::mt19937 gen(seed);
  Params first = conv_params(8, 3, 1, 1, 0, {{"buffer_bits", 20}, {"post_op_buffer_bits", 22}});
  first.insert({{"input_x", 6}, {"input_y", 6}, {"input_channels", 3}});
  std::vector<std::shared_ptr<Layer>> layers = {make(LayerType::InputConv2D, first, "in")};
  for (int i = 0; i < kLayers; ++i) {
    const bool depthwise = i % 2 == 1;
    const Params params =
        conv_params(depthwise ? 0 : 8, 3, 1, 1, 0, {{"buffer_bits", 20}, {"post_op_buffer_bits", 22}});
    layers.push_back(
        make(depthwise ? LayerType::DepthwiseConv2D : LayerType::Conv2D, params, "c" + std::to_string(i)));
  }
  for (const auto& layer : layers) {
    model->add(layer);
    auto ranges = kConvRanges;
    ranges["output_shift"] = {-12, -6};
    randomize(*layer, ranges, &gen);
  }
  return model;
}

// What a child's exit code says besides the number of models it was refused.
constexpr int kWrongOutput = 100;
constexpr int kOtherError = 101;

TEST(ForkInference, AChildForkedWhileThreadsRunInferencesRunsItsOwn) {
  if (const char* why = testing::fork_while_busy_unsupported()) GTEST_SKIP() << why;
  std::vector<std::unique_ptr<Model>> models;
  std::vector<std::vector<char>> expected;
  std::mt19937 gen(5);
  const std::shared_ptr<Dense> one = uint8_samples(Shape{1, 6, 6, 3}, &gen);
  const std::shared_ptr<Dense> batch = uint8_samples(Shape{3, 6, 6, 3}, &gen);
  for (int m = 0; m < kModels; ++m) {
    models.push_back(convolution_chain(11 + m));
    expected.push_back(bytes(*models.back()->forward(batch)));  // maps the model and starts the pool
    // The fixture does not collapse to zeros, which any packing would give.
    ASSERT_GT(std::count_if(expected.back().begin(), expected.back().end(), [](char b) { return b != 0; }), 50);
  }
  testing::ForkPlan plan;
  plan.children = 400;
  plan.threads = 6;
  // Every thread runs every model, one sample at a time (on the caller);
  // the first runs batches, on the pool.
  plan.busy = [&](int thread, const std::atomic<bool>& stop) {
    for (int i = thread; !stop; ++i) {
      models[i % kModels]->forward(thread == 0 ? batch : one);
    }
  };
  // The exit code: how many models refused the inference because a thread
  // of the parent held their gate; kWrongOutput or kOtherError else.
  plan.child = [&] {
    int refused = 0;
    for (int m = 0; m < kModels; ++m) {
      try {
        if (bytes(*models[m]->forward(batch)) != expected[m]) {
          return kWrongOutput;
        }
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()).find("while it is being mapped") == std::string::npos) {
          return kOtherError;
        }
        ++refused;
      }
    }
    return refused;
  };
  const testing::ForkCounts counts = testing::fork_while_busy(plan);
  for (const auto& [how, children] : counts.ended) {
    EXPECT_TRUE(how >= 0 && how <= kModels) << children << " children ended with " << how
                                            << (how == testing::kChildHung ? " (hung)" : "");
  }
  // Most children found every gate free and ran every model.
  const int ran = counts.ended.count(0) ? counts.ended.at(0) : 0;
  EXPECT_GT(ran, plan.children / 2);
  std::printf("%d children: %d ran every model, %d hung\n", plan.children, ran, counts.hung());
}

}  // namespace
}  // namespace lumeq
