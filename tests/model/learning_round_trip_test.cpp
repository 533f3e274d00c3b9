// Models compiled for learning and then changed read back from their
// buffer. A compiled layer keeps its learning variables when the model drops
// its learning parameters (a layer added or removed after compiling), and
// the buffer stores them with the layer.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>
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
using namespace round_trip;

Params fully_connected(int units) { return binary_fully_connected(units); }

std::shared_ptr<LearningParams> learning(double num_weights = 3, double num_classes = 2) {
  return unsupervised(num_weights, num_classes);
}

// in: InputData 1 x 1 x 16 of 1 bit -> fc: FullyConnected of 4 units, 1-bit
// weights and activations, compiled for learning (3 weights, 2 classes).
std::unique_ptr<Model> compiled() {
  auto model = Model::create();
  model->add(binary_input(16, "in"));
  model->add(make(LayerType::FullyConnected, fully_connected(4), "fc"));
  model->compile(*learning());
  return model;
}

// Eight samples of 16 bits, each input firing in some of them.
std::shared_ptr<const Dense> samples() {
  std::shared_ptr<Dense> inputs = Dense::create(TensorType::uint8, Shape{8, 1, 1, 16}, Dense::Layout::RowMajor);
  for (uint64_t i = 0; i < inputs->size(); ++i) {
    inputs->data<uint8_t>()[i] = static_cast<uint8_t>((i * 7 / 3) % 2);
  }
  return inputs;
}

// The outputs of a forward pass as bytes, or the text of its refusal.
std::string forward_outcome(Model* model) {
  try {
    const auto outputs = model->forward(samples());
    return std::string(outputs->buffer()->data(), outputs->buffer()->size());
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
}

// Writes the model, reads it back, and expects the same model: layers,
// names, parameters, links, variables and learning parameters, the same
// bytes when written again, the same outputs.
void expect_round_trip(Model* written) {
  const auto bytes = written->to_buffer();
  std::unique_ptr<Model> read;
  ASSERT_NO_THROW(read = read_back(bytes));
  expect_same_model(*read, *written);
  EXPECT_EQ(read->to_buffer(), bytes);
  EXPECT_EQ(forward_outcome(read.get()), forward_outcome(written));
}

TEST(LearningRoundTrip, ModelsChangedAfterCompilingReadBack) {
  const auto fc2 = [](Model* model) { model->add(make(LayerType::FullyConnected, fully_connected(4), "fc2")); };
  const auto fit = [](Model* model) { model->fit(samples(), {0, 1, 1, 0, 1, 0, 0, 1}); };
  const auto readd_fc = [](Model* model) {
    const auto fc = model->get_layer("fc");
    model->pop_layer();
    model->add(fc);
  };
  const struct {
    const char* what;
    std::function<void(Model*)> change;
  } cases[] = {
      {"as compiled", [](Model*) {}},
      {"add fc2", fc2},
      {"add a Dequantizer", [](Model* model) { model->add(make(LayerType::Dequantizer, {}, "deq")); }},
      {"add fc2, compile it",
       [&](Model* model) {
         fc2(model);
         model->compile(*learning(2, 4));
       }},
      {"pop fc, add it again", readd_fc},
      {"pop fc, add it again, compile",
       [&](Model* model) {
         readd_fc(model);
         model->compile(*learning());
       }},
      {"fit, add fc2",
       [&](Model* model) {
         fit(model);
         fc2(model);
       }},
      {"rename fc, add fc2",
       [&](Model* model) {
         model->get_layer("fc")->set_name("renamed");
         fc2(model);
       }},
      {"add fc2, pop it",
       [&](Model* model) {
         fc2(model);
         model->pop_layer();
       }},
      {"add fc2, compile, fit, pop, add a Dequantizer",
       [&](Model* model) {
         fc2(model);
         model->compile(*learning(2, 2));
         fit(model);
         model->pop_layer();
         model->add(make(LayerType::Dequantizer, {}, "deq"));
       }},
      {"pop fc", [](Model* model) { model->pop_layer(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto model = compiled();
    c.change(model.get());
    expect_round_trip(model.get());
  }
}

// A layer compiled before is compiled again once its model dropped its
// learning parameters. The model's buffer stores the new ones and reading
// it back compiles a fresh layer with them, so the layer must refuse what a
// fresh one refuses, with the same text, and leave the model as it was.
TEST(LearningRoundTrip, CompilingAgainRefusesWhatAFreshLayerRefuses) {
  const auto add_deq_pop = [](Model* model) {
    model->add(make(LayerType::Dequantizer, {}, "deq"));
    model->pop_layer();
  };
  const auto readd_fc = [](Model* model) {
    const auto fc = model->get_layer("fc");
    model->pop_layer();
    model->add(fc);
  };
  const auto fit_add_deq_pop = [&](Model* model) {
    model->fit(samples(), {0, 1, 1, 0, 1, 0, 0, 1});
    add_deq_pop(model);
  };
  // fc behind a FullyConnected of 8 units: 8 inputs instead of 16.
  const auto fc_behind_mid = [](Model* model) {
    const auto fc = model->get_layer("fc");
    model->pop_layer();
    model->add(make(LayerType::FullyConnected, fully_connected(8), "mid"));
    model->add(fc);
  };
  const struct {
    const char* what;
    std::function<void(Model*)> change;
    uint32_t inputs;
  } changes[] = {
      {"add a Dequantizer, pop it", add_deq_pop, 16},
      {"pop fc, add it again", readd_fc, 16},
      {"fit, add a Dequantizer, pop it", fit_add_deq_pop, 16},
      {"pop fc, add mid, add fc again", fc_behind_mid, 8},
  };
  for (const auto& c : changes) {
    for (const double num_weights : {1.0, 8.0, 9.0, 15.0, 16.0, 16.9, 17.0, 1000.0}) {
      SCOPED_TRACE(std::string(c.what) + ", num_weights " + std::to_string(num_weights));
      const auto model = compiled();
      c.change(model.get());
      ASSERT_EQ(model->learning(), nullptr);
      const auto before = model->to_buffer();
      const auto nw = static_cast<uint32_t>(num_weights);
      if (nw > c.inputs) {
        expect_error<std::out_of_range>([&] { model->compile(*learning(num_weights)); },
                                        "Cannot set " + std::to_string(nw) + " values for a tensor of size " +
                                            std::to_string(c.inputs));
        EXPECT_EQ(model->learning(), nullptr);
        EXPECT_EQ(model->to_buffer(), before);
      } else {
        ASSERT_NO_THROW(model->compile(*learning(num_weights)));
        ASSERT_NE(model->learning(), nullptr);
        model->fit(samples(), {1, 0, 0, 1, 0, 1, 1, 0});
      }
      expect_round_trip(model.get());
    }
  }
}

// The buffer an earlier build wrote for `compiled()` with fc's variables
// set to the values below, then a FullyConnected fc2 of 2 units added: fc
// stores its learning variables, the model no learning parameters.
const char kEarlierBuild[] = LUMEQ_TESTS_DIR "/model/data/learning_variables_without_learning.buf";

TEST(LearningRoundTrip, BuffersOfEarlierBuildsLoad) {
  std::ifstream file(kEarlierBuild, std::ios::binary);
  ASSERT_TRUE(file) << kEarlierBuild;
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::unique_ptr<Model> read;
  ASSERT_NO_THROW(read = read_back(bytes));
  EXPECT_EQ(read->learning(), nullptr);
  ASSERT_EQ(read->get_layer_count(), 3u);
  EXPECT_EQ(inbound_names(*read->get_layer("fc2")), std::vector<std::string>{"fc"});
  const Variables& fc = read->get_layer("fc")->variables();
  const auto values = [&](const char* name) {
    const auto tensor = fc.get(name);
    return std::vector<int32_t>(tensor->data<int32_t>(), tensor->data<int32_t>() + tensor->size());
  };
  EXPECT_EQ(values("threshold_learning"), (std::vector<int32_t>{5, 6, 7, 8}));
  EXPECT_EQ(values("thswap"), (std::vector<int32_t>{1, 2, 3, 1}));
  // Neuron j is connected to inputs j, j + 4 and j + 8.
  const auto weights = fc.get("weights");
  for (uint32_t j = 0; j < 4; ++j) {
    for (uint32_t p = 0; p < 16; ++p) {
      EXPECT_EQ(weights->data<int8_t>()[j + 4 * p], p % 4 == j && p < 12 ? 1 : 0) << j << " " << p;
    }
  }
  // Written again, it reads back as it is.
  expect_round_trip(read.get());
}

// Only a FullyConnected layer takes stored learning variables, and only of
// the size compiling gives them: one int32 per unit.
TEST(LearningRoundTrip, StoredLearningVariablesMustFitTheLayer) {
  const struct {
    const char* what;
    const char* layer;
    TensorType type;
    uint32_t count;
    std::string message;  // of a std::invalid_argument, else of a std::runtime_error
    bool invalid_argument = true;
  } cases[] = {
      {"one value short", "fc", TensorType::int32, 3,
       "Cannot load serialized tensor of shape ( 3 ) into a tensor of shape ( 4 )"},
      {"half the bytes", "fc", TensorType::int16, 4, "fc: Truncated serialized tensor (thswap)", false},
      {"on a Dequantizer", "deq", TensorType::int32, 4, "No such variable 'thswap'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = compiled();
    model->add(make(LayerType::Dequantizer, {}, "deq"));
    VariablesImpl& variables = dynamic_cast<LayerImpl&>(*model->get_layer(c.layer)).variables_impl();
    variables.add_variable("thswap", c.type, Shape{c.count}, Dense::Layout::RowMajor);
    const auto bytes = model->to_buffer();
    if (c.invalid_argument) {
      expect_error<std::invalid_argument>([&] { read_back(bytes); }, c.message);
    } else {
      expect_error<std::runtime_error>([&] { read_back(bytes); }, c.message);
    }
  }
}

// A random sequence of the building calls, each one accepted or refused,
// with a round trip after every step.
TEST(LearningRoundTrip, RandomBuildingSequencesReadBack) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 random(seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    auto model = compiled();
    std::shared_ptr<Layer> popped;
    int names = 0;
    for (int step = 0; step < 40; ++step) {
      std::string call;
      try {
        switch (pick(7)) {
          case 0:
            call = "add FullyConnected";
            model->add(make(LayerType::FullyConnected, fully_connected(2 << pick(2)),
                            pick(2) ? "" : "n" + std::to_string(++names)));
            break;
          case 1:
            call = "add Dequantizer";
            model->add(make(LayerType::Dequantizer, {}, ""));
            break;
          case 2:
            call = "pop_layer";
            if (model->get_layer_count() > 1) {
              popped = model->get_layer(model->get_layer_count() - 1);
            }
            model->pop_layer();
            break;
          case 3:
            call = "add the popped layer again";
            if (popped) {
              model->add(popped);
            }
            break;
          case 4:
            call = "compile";
            model->compile(*learning(1 + pick(3), 1 + pick(2)));
            break;
          case 5:
            call = "fit";
            model->fit(samples(), {static_cast<int>(pick(2))});
            break;
          default:
            call = "set_name";
            if (model->get_layer_count() > 0) {
              model->get_layer(pick(static_cast<uint32_t>(model->get_layer_count())))
                  ->set_name("r" + std::to_string(++names));
            }
            break;
        }
      } catch (const std::exception&) {
        // Refused by the model: the sequence goes on from the model as the
        // refusal left it.
      }
      SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step) + ": " + call);
      if (model->get_layer_count() == 0) {
        popped = nullptr;
        model = compiled();
      }
      expect_round_trip(model.get());
      if (HasFatalFailure() || HasNonfatalFailure()) {
        return;
      }
    }
  }
}

}  // namespace
}  // namespace lumeq
