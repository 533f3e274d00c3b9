/*
 * Tests ModelImpl::forward, fit and predict through a recording software backend, checking how
 * samples are split into calls, how outputs are stacked back in sample order, and which inputs are
 * refused before any mapping. Outputs are checked against the fake operation, where each channel
 * is the sum of the sample's values plus the channel index. The fit tests follow how labels travel
 * with their batches into the learning step. The ModelOutputs tests call the free functions
 * get_rescaled_outputs, stack and forward_samples directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model_fakes.h"

namespace lumeq {
namespace {

using namespace model_test;

class ModelRunning : public WithRecordingBackend {
 protected:
  // InputData (2, 1, 1) of `bits` -> a layer of `units` outputs.
  std::shared_ptr<FakeLayer> build(int bits = 8, int is_signed = 0, int units = 2,
                                   LayerType type = LayerType::Dense1D) {
    model->add(input_layer(2, 1, 1, bits, is_signed, "in"));
    Traits t;
    if (type == LayerType::BufferTempConv) {
      t.hw = hw::BasicType::TNP_B;
    }
    auto last = dense_layer(units, "out", t, type);
    model->add(last);
    return last;
  }
  // Element i holds i % 16, so sample n holds (2n % 16, (2n + 1) % 16), which stays inside a 4-bit
  // input range.
  std::shared_ptr<Dense> samples(uint32_t n) {
    std::vector<uint8_t> values(2 * n);
    for (uint32_t i = 0; i < 2 * n; ++i) {
      values[i] = static_cast<uint8_t>(i % 16);
    }
    return uint8_inputs(Shape{n, 2, 1, 1}, values);
  }

  std::unique_ptr<ModelImpl> model = std::make_unique<ModelImpl>();
};

TEST_F(ModelRunning, BatchesAndStacking) {
  build();
  struct Case {
    uint32_t batch_size;
    std::vector<size_t> calls;
  };
  // Ten samples in batches of 4 make calls of 4, 4 and 2; a batch size of 0, or one above the
  // count, makes one call; 1 makes ten calls of one sample.
  for (const Case& c : {Case{4, {4, 4, 2}}, Case{0, {10}}, Case{50, {10}}, Case{1, std::vector<size_t>(10, 1)}}) {
    backend_->calls.clear();
    const auto out = model->forward(samples(10), c.batch_size);
    std::vector<size_t> seen;
    for (const auto& call : backend_->calls) {
      seen.push_back(call.samples);
      EXPECT_FALSE(call.with_labels);
    }
    EXPECT_EQ(seen, c.calls) << c.batch_size;
    ASSERT_EQ(out->dimensions(), (Shape{10, 1, 1, 2}));
    // Sample i holds the values 2i and 2i + 1 (mod 16): output sum + channel.
    const int32_t* v = out->data<int32_t>();
    for (uint32_t i = 0; i < 10; ++i) {
      // For example, i = 8 holds 0 and 1, so its outputs are 1 and 2.
      const int sum = int(2 * i % 16) + int((2 * i + 1) % 16);
      EXPECT_EQ(v[2 * i], sum);
      EXPECT_EQ(v[2 * i + 1], sum + 1);
    }
  }
  EXPECT_EQ(backend_->maps, 1);  // mapped once, on first use
}

// The same values held column-major (samples innermost) give the same
// outputs, in any batching.
TEST_F(ModelRunning, ColumnMajorInputsGiveTheSameOutputs) {
  build(4);
  std::shared_ptr<Dense> cols = Dense::create(TensorType::uint8, Shape{10, 2, 1, 1}, Dense::Layout::ColMajor);
  for (uint32_t n = 0; n < 10; ++n) {
    for (uint32_t c = 0; c < 2; ++c) {
      // In ColMajor, element (n, c) sits at n + 10c, so these are the values samples(10) holds in
      // row-major order.
      cols->data<uint8_t>()[n + 10 * c] = static_cast<uint8_t>((2 * n + c) % 16);
    }
  }
  const auto expected = model->forward(samples(10), 0);
  for (uint32_t batch_size : {0u, 3u}) {
    const auto out = model->forward(cols, batch_size);
    ASSERT_EQ(out->dimensions(), (Shape{10, 1, 1, 2}));
    EXPECT_TRUE(*out == *expected) << batch_size;
  }
  // The value check reads the copy: an out-of-range value is still found.
  cols->data<uint8_t>()[13] = 200;  // sample 3, channel 1
  expect_error<std::runtime_error>([&] { model->forward(cols, 0); },
                                   "Input values must be in the range (0, 15). Got 200.");
}

TEST_F(ModelRunning, TemporalLayersRunOneSampleAtATime) {
  // The input layer has 8 bits, unsigned, and the last layer has 2 units.
  build(8, 0, 2, LayerType::BufferTempConv);
  model->forward(samples(3), 0);
  // A batch size of 0 still gives one call for each of the three samples.
  ASSERT_EQ(backend_->calls.size(), 3u);
}

TEST_F(ModelRunning, LabelsFollowTheirSamples) {
  auto params = LearningParams::create(LearningType::LumeqUnsupervised, {{"num_weights", 1},
                                                                         {"num_classes", 0},
                                                                         {"initial_plasticity", 0.5},
                                                                         {"learning_competition", 0.1},
                                                                         {"min_plasticity", 0.1},
                                                                         {"plasticity_decay", 0.1}});
  model->add(input_layer(2, 1, 1, 1, 0, "in"));
  model->add(learning_layer(2, "fc"));
  const std::vector<int> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto inputs = uint8_inputs(Shape{10, 2, 1, 1}, std::vector<uint8_t>(20, 1));
  expect_error<std::runtime_error>([&] { model->fit(inputs, ten, 4); },
                                   "To fit a model, last layer should be compiled.");
  model->compile(*params);
  // The ten samples go as 4, 4 and 2, each call carrying the labels of its own samples.
  model->fit(inputs, ten, 4);
  ASSERT_EQ(backend_->calls.size(), 3u);
  EXPECT_EQ(backend_->calls[1].labels, (std::vector<int>{4, 5, 6, 7}));
  EXPECT_EQ(backend_->calls[2].labels, (std::vector<int>{8, 9}));
  EXPECT_EQ(backend_->learned, ten);

  backend_->learned.clear();
  // A single label is given to every sample.
  model->fit(inputs, {7}, 4);
  EXPECT_EQ(backend_->learned, std::vector<int>(10, 7));
  backend_->learned.clear();
  // Without labels, every sample is learned with -1.
  model->fit(inputs, {}, 0);
  EXPECT_EQ(backend_->learned, std::vector<int>(10, -1));
  expect_error<std::invalid_argument>([&] { model->fit(inputs, {1, 2, 3}, 4); },
                                      "Number of input labels must match number of inputs: 10.");
}

TEST_F(ModelRunning, FitNeedsATrainableLastLayer) {
  build();
  // The Dense1D fake cannot learn, so fit refuses it even with a label given.
  expect_error<std::invalid_argument>([&] { model->fit(samples(2), {1}, 0); },
                                      "The last layer of the model is not trainable.");
}

TEST_F(ModelRunning, InputChecks) {
  // Checks run in this order: an empty model, then a model with only its input layer.
  expect_error<std::runtime_error>([&] { model->forward(samples(1), 0); }, "An empty model cannot process inputs.");
  model->add(input_layer(2, 1, 1, 4, 0, "in"));
  expect_error<std::runtime_error>([&] { model->forward(samples(1), 0); },
                                   "A model without any neural layers cannot process inputs.");
  model->add(dense_layer(2, "out"));

  // The input has 4 bits, so 16 is the first value out of range.
  expect_error<std::runtime_error>([&] { model->forward(uint8_inputs(Shape{2, 2, 1, 1}, {1, 2, 3, 16}), 0); },
                                   "Input values must be in the range (0, 15). Got 16.");
  expect_error<std::invalid_argument>([&] { model->forward(uint8_inputs(Shape{2, 2, 1, 3}, {}), 0); },
                                      "Input shape must be (N,2,1,1) but got (2,2,1,3).");
  // A 2-D input is refused for a last layer that is not FullyConnected.
  expect_error<std::invalid_argument>([&] { model->forward(uint8_inputs(Shape{2, 2}, {}), 0); },
                                      "Input shape must be (N,2,1,1) but got (2,2).");
  std::shared_ptr<Dense> floats = Dense::create(TensorType::float32, Shape{1, 2, 1, 1}, Dense::Layout::RowMajor);
  expect_error<std::invalid_argument>([&] { model->forward(std::move(floats), 0); },
                                      "Unsupported input type float32. Input type should be uint8.");
  EXPECT_EQ(backend_->maps, 0);  // every check comes before mapping
}

TEST_F(ModelRunning, SignedInputsAndFlatInputsOfFullyConnected) {
  // With 8 signed bits, int8 inputs at both ends of the range are accepted.
  model->add(input_layer(2, 1, 1, 8, 1, "in"));
  model->add(dense_layer(2, "out"));
  std::shared_ptr<Dense> in = Dense::create(TensorType::int8, Shape{1, 2, 1, 1}, Dense::Layout::RowMajor);
  in->data<int8_t>()[0] = -128;
  in->data<int8_t>()[1] = 127;
  EXPECT_NO_THROW(model->forward(in, 0));

  auto fc_model = std::make_unique<ModelImpl>();
  fc_model->add(input_layer(3, 1, 2, 1, 0, "in"));
  fc_model->add(learning_layer(2, "fc"));
  // A 2-D input of (4, 2) is accepted by this FullyConnected model, while (4, 3) below is refused.
  EXPECT_NO_THROW(fc_model->forward(uint8_inputs(Shape{4, 2}, {}), 0));
  expect_error<std::invalid_argument>([&] { fc_model->forward(uint8_inputs(Shape{4, 3}, {}), 0); },
                                      "Input shape must be (N,3,1,2) but got (4,3).");
}

TEST_F(ModelRunning, PredictRescales) {
  auto out = build();
  std::shared_ptr<Dense> threshold = Dense::create(TensorType::int32, Shape{2}, Dense::Layout::RowMajor);
  threshold->data<int32_t>()[0] = 1;
  threshold->data<int32_t>()[1] = 10;
  std::shared_ptr<Dense> step = Dense::create(TensorType::float32, Shape{2}, Dense::Layout::RowMajor);
  step->data<float>()[0] = 2.0f;
  step->data<float>()[1] = 0.5f;
  out->variables().set("threshold", threshold);
  out->variables().set("act_step", step);
  // Sample (3, 4): outputs 7 and 8 -> (7 - 1) / 2 = 3 and (8 - 10) / 0.5 = -4.
  const auto result = model->predict(uint8_inputs(Shape{1, 2, 1, 1}, {3, 4}), 0);
  ASSERT_EQ(result->type(), TensorType::float32);
  EXPECT_EQ(result->data<float>()[0], 3.0f);
  EXPECT_EQ(result->data<float>()[1], -4.0f);
}

TEST_F(ModelRunning, PredictRefusals) {
  model->add(input_layer(2, 1, 1, 8, 0, "in"));
  // "activation" 1 gives the last layer an activation, which predict refuses.
  model->add(dense_layer(2, "relu", {}, LayerType::Dense1D, {{"activation", 1}}));
  expect_error<std::runtime_error>([&] { model->predict(samples(1), 0); },
                                   "Only models whose last layer has no activation can be evaluated.");
  model->pop_layer();
  model->add(std::make_shared<FakeLayer>(LayerType::Add, Params{}, Traits{}, "plain"));
  expect_error<std::runtime_error>([&] { model->predict(samples(1), 0); }, "Expected a Dequantizer as last layer.");
  // Both refusals come before any mapping.
  EXPECT_EQ(backend_->maps, 0);
  expect_error<std::invalid_argument>([&] { ModelImpl().predict(samples(1), 0); },
                                      "Cannot perform that operation on an empty model.");
}

TEST(ModelOutputs, RescalingDoesNotWrap) {
  ModelImpl model;
  model.add(input_layer(2, 1, 1, 8, 0, "in"));
  auto last = dense_layer(1, "out");
  model.add(last);
  std::shared_ptr<Dense> threshold = Dense::create(TensorType::int32, Shape{1}, Dense::Layout::RowMajor);
  threshold->data<int32_t>()[0] = 1;
  std::shared_ptr<Dense> step = Dense::create(TensorType::float32, Shape{1}, Dense::Layout::RowMajor);
  step->data<float>()[0] = 1.0f;
  last->variables().set("threshold", threshold);
  last->variables().set("act_step", step);
  std::shared_ptr<Dense> outputs = Dense::create(TensorType::int32, Shape{1, 1, 1, 1}, Dense::Layout::RowMajor);
  // With threshold 1 and step 1, INT32_MIN - 1 must come out negative, which only holds if the
  // subtraction is not done in int32, where it would wrap to INT32_MAX.
  outputs->data<int32_t>()[0] = std::numeric_limits<int32_t>::min();
  const auto result = get_rescaled_outputs(model, *outputs);
  EXPECT_EQ(result->data<float>()[0], -2147483649.0f);
}

TEST(ModelOutputs, StackRefusals) {
  std::shared_ptr<Dense> dst = Dense::create(TensorType::int32, Shape{3, 2}, Dense::Layout::RowMajor);
  std::shared_ptr<Dense> row = Dense::create(TensorType::int32, Shape{2}, Dense::Layout::RowMajor);
  row->data<int32_t>()[1] = 42;
  // Writes the row into slice 2 of the RowMajor (3, 2) tensor, that is elements 4 and 5, so the
  // row's second value lands at element 5.
  stack(dst.get(), 2, *row);
  EXPECT_EQ(dst->data<int32_t>()[5], 42);
  const std::string message = "Cannot stack due to inconsistent dense.";
  // Stacking is refused for an out-of-range index, a different element type or a row of another
  // size.
  expect_error<std::runtime_error>([&] { stack(dst.get(), 3, *row); }, message);
  std::shared_ptr<Dense> bytes = Dense::create(TensorType::int8, Shape{2}, Dense::Layout::RowMajor);
  expect_error<std::runtime_error>([&] { stack(dst.get(), 0, *bytes); }, message);
  std::shared_ptr<Dense> wide = Dense::create(TensorType::int32, Shape{3}, Dense::Layout::RowMajor);
  expect_error<std::runtime_error>([&] { stack(dst.get(), 0, *wide); }, message);

  // ColMajor: slices along the last dimension, whose size must match too.
  std::shared_ptr<Dense> cols = Dense::create(TensorType::int32, Shape{2, 3}, Dense::Layout::ColMajor);
  std::shared_ptr<Dense> col = Dense::create(TensorType::int32, Shape{2}, Dense::Layout::ColMajor);
  col->data<int32_t>()[0] = 7;
  // Slice 2 of the ColMajor (2, 3) tensor covers elements 4 and 5, so the column's first value
  // lands at element 4.
  stack(cols.get(), 2, *col);
  EXPECT_EQ(cols->data<int32_t>()[4], 7);
  std::shared_ptr<Dense> big = Dense::create(TensorType::int32, Shape{6}, Dense::Layout::ColMajor);
  expect_error<std::runtime_error>([&] { stack(cols.get(), 2, *big); }, message);
}

TEST(ModelOutputs, ForwardSamplesWithoutSequencesReturnsTheInputs) {
  const std::vector<std::shared_ptr<const Tensor>> inputs = {
      Dense::create(TensorType::int8, Shape{2}, Dense::Layout::RowMajor)};
  // With no sequences, the returned vector equals the inputs.
  EXPECT_EQ(forward_samples(inputs, nullptr, {}), inputs);
}

}  // namespace
}  // namespace lumeq
