// A learning layer added to a model again is built again: its weights are
// made again, zero-filled, and the learning set-up made for the old ones
// goes with them, so that the next compile sets it up as a fresh layer. A
// layer whose weights stay (another layer added and removed behind it, or
// the model read back from its buffer) keeps what it learned, and so does a
// layer whose add is refused: it is not built again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "layers/layer_test_util.h"
#include "model/bounded_read.h"
#include "model/learning_models.h"
#include "model/model.h"
#include "model/round_trip.h"
#include "model/variables.h"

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

// What a refused add must leave as it was: each variable (name, type, shape
// and bytes in hexadecimal), the shapes of the layer and the layers it is
// built on.
std::string layer_state(const Layer& layer) {
  std::string text;
  for (const std::string& name : layer.variables().names()) {
    const auto tensor = layer.variables().get(name);
    text += name + " " + Tensor::type_name(tensor->type()) + " " + tensor->dimensions().to_string() + " ";
    const auto* bytes = reinterpret_cast<const uint8_t*>(tensor->buffer()->data());
    for (size_t i = 0; i < tensor->buffer()->size(); ++i) {
      text += "0123456789abcdef"[bytes[i] >> 4];
      text += "0123456789abcdef"[bytes[i] & 15];
    }
    text += "\n";
  }
  for (const Shape& shape : layer.input_dimensions()) {
    text += "input " + shape.to_string() + "\n";
  }
  text += "output " + layer.output_dimensions().to_string() + "\n";
  for (const auto& inbound : layer.inbound_layers()) {
    text += "from " + inbound->get_name() + " at " + std::to_string(reinterpret_cast<uintptr_t>(inbound.get())) + "\n";
  }
  return text;
}

// InputData width x height x channels of 1 bit, named "wide".
std::shared_ptr<Layer> wide_input(int width, int height, int channels) {
  return make(LayerType::InputData,
              {{"input_width", width}, {"input_height", height}, {"input_channels", channels}, {"input_bits", 1},
               {"input_signed", 0}},
              "wide");
}

// fc trained, its thresholds and activation steps set apart from a fresh
// layer's, then popped.
std::shared_ptr<Layer> trained_and_popped() {
  auto model = compiled();
  fit(model.get());
  const auto fc = model->get_layer("fc");
  std::shared_ptr<Dense> thresholds = Dense::create(TensorType::int32, Shape{kUnits}, Dense::Layout::RowMajor);
  std::shared_ptr<Dense> steps = Dense::create(TensorType::float32, Shape{kUnits}, Dense::Layout::RowMajor);
  for (uint32_t j = 0; j < kUnits; ++j) {
    thresholds->data<int32_t>()[j] = static_cast<int32_t>(3 * j) - 2;
    steps->data<float>()[j] = 0.5f * static_cast<float>(j + 1);
  }
  fc->variables().set("threshold", thresholds);
  fc->variables().set("act_step", steps);
  model->pop_layer();
  return fc;
}

// How an add of fc is refused: `expected` tells the exception looked for;
// `check`, when set, runs for each variable declared while fc is added.
struct Refusal {
  std::function<bool(const std::exception&)> expected;
  VariablesImpl::DeclareCheck check;
};

// A refused add of the trained, popped fc behind `input`, then an add that
// is taken. Returns what went wrong, empty when nothing did: the refused
// add changes neither fc nor the model that refused it, and the add taken
// sets fc up for learning as a fresh layer.
std::string refused_then_taken(const std::shared_ptr<Layer>& input, const Refusal& refusal) {
  const auto fc = trained_and_popped();
  const std::string before = layer_state(*fc);
  auto refusing = Model::create();
  refusing->add(input);
  try {
    std::optional<VariablesImpl::ScopedDeclareCheck> check;
    if (refusal.check) {
      check.emplace(refusal.check);
    }
    refusing->add(fc);
    return "the add was taken";
  } catch (const std::exception& e) {
    if (!refusal.expected(e)) {
      return std::string("another refusal: ") + e.what();
    }
  }
  std::string wrong;
  if (layer_state(*fc) != before) {
    wrong += "fc changed, was:\n" + before + "is:\n" + layer_state(*fc);
  }
  if (refusing->get_layer_count() != 1 || !input->outbound_layers().empty()) {
    wrong += "the refusing model changed\n";
  }
  auto model = Model::create();
  model->add(binary_input(kInputs, "in"));
  model->add(fc);
  if (fc->variables().has("threshold_learning") || fc->variables().has("thswap")) {
    wrong += "the taken add kept the learning set-up\n";
  }
  const Outcome outcome = compile_and_fit(model.get());
  if (outcome.ones_per_neuron != std::vector<int>(kUnits, 4) || outcome.thswap != std::vector<int32_t>(kUnits, 2) ||
      !outcome.fit_changes) {
    wrong += "the taken add did not set fc up as a fresh layer\n";
  }
  return wrong;
}

bool allocation_refused(const std::exception& e) { return dynamic_cast<const std::bad_alloc*>(&e) != nullptr; }

TEST(LearningRebuild, ARefusedAddKeepsWhatTheLayerLearned) {
  const struct {
    const char* what;
    std::shared_ptr<Layer> input;
    Refusal refusal;
  } cases[] = {
      // 32768 x 32768 inputs for 4 units: weights of 2^32 elements, one
      // above what a tensor may hold.
      {"weights above the element limit", wide_input(32768, 32768, 1),
       {[](const std::exception& e) {
          return std::string(e.what()).find("exceeds maximum shape size") != std::string::npos;
        },
        {}}},
      // Refused where they are allocated, once the activation variables
      // are made.
      {"weights that cannot be allocated", wide_input(1, 1, kInputs),
       {allocation_refused,
        [](const std::string& name, TensorType, const Shape&) {
          if (name == "weights") {
            throw std::bad_alloc();
          }
        }}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refused_then_taken(c.input, c.refusal), "");
  }
}

// The same with an allocation the system refuses: 16384 x 16384 x 2 inputs
// for 4 units take 2 GiB of weights, in a child given 1 GiB more address
// space than it holds.
TEST(LearningRebuild, AnAddWhoseWeightsCannotBeAllocatedKeepsWhatTheLayerLearned) {
  if (bounded_read::kSanitized) {
    GTEST_SKIP() << "the sanitizers' allocator reserves address space of its own, which cannot be capped";
  }
  EXPECT_EXIT(
      {
        bounded_read::cap_memory_and_time(uint64_t{1} << 30);
        const std::string wrong = refused_then_taken(wide_input(16384, 16384, 2), {allocation_refused, {}});
        std::fprintf(stderr, "%.2000s", wrong.c_str());
        std::exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumeq
