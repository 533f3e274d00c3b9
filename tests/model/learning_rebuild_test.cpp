// A learning layer added to a model again is built again: its weights are
// made again, zero-filled, and the learning set-up made for the old ones
// goes with them, so that the next compile sets it up as a fresh layer. A
// layer whose weights stay (another layer added and removed behind it, or
// the model read back from its buffer) keeps what it learned.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "layers/layer_test_util.h"
#include "model/learning_models.h"
#include "model/model.h"
#include "model/round_trip.h"

namespace lumeq {
namespace {

using namespace learning_models;
using namespace testing_util;

constexpr uint32_t kInputs = 16;
constexpr uint32_t kUnits = 4;
constexpr double kNumWeights = 4;

std::shared_ptr<Layer> fresh_fc() {
  return make(LayerType::FullyConnected, binary_fully_connected(kUnits), "fc");
}

std::shared_ptr<LearningParams> learning() { return unsupervised(kNumWeights); }

// in: InputData 1 x 1 x 16 of 1 bit -> fc: FullyConnected of 4 units,
// compiled for learning (4 weights, 2 classes).
std::unique_ptr<Model> compiled() {
  auto model = Model::create();
  model->add(binary_input(kInputs, "in"));
  model->add(fresh_fc());
  model->compile(*learning());
  return model;
}

// Sixteen samples, each input firing in about half of them.
std::shared_ptr<const Dense> samples() {
  std::vector<uint64_t> masks;
  for (uint32_t s = 0; s < 16; ++s) {
    uint64_t mask = 0;
    for (uint32_t p = 0; p < kInputs; ++p) {
      mask |= uint64_t{((s * 5 + p * 3) / 4) % 2} << p;
    }
    masks.push_back(mask);
  }
  return bit_samples(masks, kInputs);
}

void fit(Model* model) { model->fit(samples(), {0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1}); }

// The bytes of what the learning rule reads and writes in fc.
std::string learning_state(const Model& model) {
  const Variables& variables = model.get_layer("fc")->variables();
  std::string bytes;
  for (const char* name : {"weights", "threshold_learning", "thswap"}) {
    const auto tensor = variables.get(name);
    bytes.append(tensor->buffer()->data(), tensor->buffer()->size());
  }
  return bytes;
}

// What a compile followed by a fit makes of fc.
struct Outcome {
  std::vector<int> ones_per_neuron;
  std::vector<int32_t> thswap;
  bool fit_changes = false;
};

Outcome compile_and_fit(Model* model) {
  model->compile(*learning());
  Outcome outcome;
  const Layer& fc = *model->get_layer("fc");
  for (uint64_t mask : connection_masks(fc)) {
    outcome.ones_per_neuron.push_back(__builtin_popcountll(mask));
  }
  const Variables& variables = fc.variables();
  const auto thswap = variables.get("thswap");
  outcome.thswap.assign(thswap->data<int32_t>(), thswap->data<int32_t>() + thswap->size());
  const std::string before = learning_state(*model);
  fit(model);
  outcome.fit_changes = learning_state(*model) != before;
  return outcome;
}

// mid: a FullyConnected of 16 units that passes its inputs on.
void add_mid(Model* model) {
  model->add(make(LayerType::FullyConnected, binary_fully_connected(kInputs), "mid"));
  std::shared_ptr<Dense> identity =
      Dense::create(TensorType::int8, Shape{kInputs, kInputs, 1, 1}, Dense::Layout::ColMajor);
  for (uint32_t j = 0; j < kInputs; ++j) {
    identity->data<int8_t>()[j + kInputs * j] = 1;
  }
  model->get_layer("mid")->variables().set("weights", identity);
}

TEST(LearningRebuild, ALayerAddedAgainIsSetUpAsAFreshOne) {
  // Each change removes fc and adds `fc` in its place: fc itself, or a
  // fresh layer to compare with.
  using Change = std::function<void(std::unique_ptr<Model>*, const std::shared_ptr<Layer>& fc)>;
  const struct {
    const char* what;
    Change change;
  } cases[] = {
      {"in place",
       [](std::unique_ptr<Model>* model, const std::shared_ptr<Layer>& fc) {
         (*model)->pop_layer();
         (*model)->add(fc);
       }},
      {"after fit",
       [](std::unique_ptr<Model>* model, const std::shared_ptr<Layer>& fc) {
         fit(model->get());
         (*model)->pop_layer();
         (*model)->add(fc);
       }},
      {"behind another layer",
       [](std::unique_ptr<Model>* model, const std::shared_ptr<Layer>& fc) {
         fit(model->get());
         (*model)->pop_layer();
         add_mid(model->get());
         (*model)->add(fc);
       }},
      {"in another model",
       [](std::unique_ptr<Model>* model, const std::shared_ptr<Layer>& fc) {
         (*model)->pop_layer();
         auto other = Model::create();
         other->add(binary_input(kInputs, "in2"));
         other->add(fc);
         *model = std::move(other);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = compiled();
    c.change(&fresh, fresh_fc());
    const Outcome expected = compile_and_fit(fresh.get());
    // What a fresh layer gets: num_weights ones per neuron, the initial
    // plasticity round(0.5 x 4), and a fit that learns.
    ASSERT_EQ(expected.ones_per_neuron, std::vector<int>(kUnits, 4));
    ASSERT_EQ(expected.thswap, std::vector<int32_t>(kUnits, 2));
    ASSERT_TRUE(expected.fit_changes);

    auto model = compiled();
    const auto fc = model->get_layer("fc");
    c.change(&model, fc);
    ASSERT_EQ(model->get_layer("fc"), fc);
    // Before compiling, the layer holds no set-up, as a fresh one.
    EXPECT_FALSE(fc->variables().has("threshold_learning"));
    EXPECT_FALSE(fc->variables().has("thswap"));
    EXPECT_FALSE(fc->can_learn());
    const Outcome outcome = compile_and_fit(model.get());
    EXPECT_EQ(outcome.ones_per_neuron, expected.ones_per_neuron);
    EXPECT_EQ(outcome.thswap, expected.thswap);
    EXPECT_TRUE(outcome.fit_changes);
  }
}

// Without a rebuild the weights stay, and so does the set-up made for them:
// compiling again keeps what the layer learned, byte for byte.
TEST(LearningRebuild, ALayerWhoseWeightsStayKeepsWhatItLearned) {
  const auto add_deq_pop = [](std::unique_ptr<Model>* model) {
    (*model)->add(make(LayerType::Dequantizer, {}, "deq"));
    (*model)->pop_layer();
  };
  const struct {
    const char* what;
    std::function<void(std::unique_ptr<Model>*)> change;
  } cases[] = {
      {"a layer added behind it, then removed", add_deq_pop},
      {"the model read back with a layer behind it, which is then removed",
       [](std::unique_ptr<Model>* model) {
         (*model)->add(make(LayerType::Dequantizer, {}, "deq"));
         *model = round_trip::read_back((*model)->to_buffer());
         (*model)->pop_layer();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = compiled();
    fit(model.get());
    const std::string learned = learning_state(*model);
    c.change(&model);
    ASSERT_EQ(model->learning(), nullptr);
    model->compile(*learning());
    EXPECT_EQ(learning_state(*model), learned);
    EXPECT_TRUE(model->get_layer("fc")->can_learn());
  }
}

}  // namespace
}  // namespace lumeq
