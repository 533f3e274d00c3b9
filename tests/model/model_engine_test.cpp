#include <gtest/gtest.h>

#include "model_fakes.h"

namespace lumeq {
namespace {

using namespace model_test;

// InputData (8, 1, 1) of binary values -> FullyConnected of 4 binary-weight
// neurons, compiled for learning: fit with labels then predict, through the
// software engine.
TEST(ModelEngine, FitThenPredictOnTheCpu) {
  ModelImpl model;
  model.add(input_layer(8, 1, 1, 1, 0, "in"));
  auto fc = learning_layer(4, "fc");
  model.add(fc);
  model.compile(*LearningParams::create(LearningType::LumeqUnsupervised, {{"num_weights", 3},
                                                                          {"num_classes", 2},
                                                                          {"initial_plasticity", 0.5},
                                                                          {"learning_competition", 0.1},
                                                                          {"min_plasticity", 0.1},
                                                                          {"plasticity_decay", 0.25}}));
  model.map(nullptr, false, nullptr);
  std::vector<uint8_t> values(6 * 8);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<uint8_t>((i * 7 + i / 8) % 3 == 0);
  }
  const auto inputs = uint8_inputs(Shape{6, 8, 1, 1}, values);
  const auto fitted = model.fit(inputs, {0, 1, 0, 1, 0, 1}, 4);
  EXPECT_EQ(fitted->dimensions(), (Shape{6, 1, 1, 4}));

  const auto predicted = model.predict(inputs, 0);
  ASSERT_EQ(predicted->dimensions(), (Shape{6, 1, 1, 4}));
  // Thresholds 0 and steps 1: each output is the count of connected inputs
  // that fired, with the weights as learned.
  const auto weights = fc->variables().get("weights");
  const auto* w = reinterpret_cast<const int8_t*>(weights->buffer()->data());
  for (uint32_t n = 0; n < 6; ++n) {
    for (uint32_t j = 0; j < 4; ++j) {
      int potential = 0;
      for (uint32_t p = 0; p < 8; ++p) {
        potential += w[j + 4 * p] * values[n * 8 + p];
      }
      EXPECT_EQ(predicted->data<float>()[n * 4 + j], static_cast<float>(potential)) << n << " " << j;
    }
  }
}

}  // namespace
}  // namespace lumeq
