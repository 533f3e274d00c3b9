// Real models of InputData, Dense1D, Add, Concatenate and Dequantizer layers
// through the software engine: routing, thread-count independence and
// agreement with a naive reference written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/layer_graph.h"
#include "engine/software_backend.h"
#include "engine/sw_routing.h"
#include "engine/sw_sequence.h"
#include "fake_graph.h"
#include "model/layer_impl.h"
#include "model/model.h"
#include "model_reference.h"

namespace lumeq {
namespace {

using namespace reference;

Values dense1d(const Layer& layer, const Values& x) {
  const int buffer = param(layer, "buffer_bits");
  const int post = param(layer, "post_op_buffer_bits");
  const Values w = var<int8_t>(layer, "weights");
  const Values in_shift = var<uint8_t>(layer, "input_shift");
  const Values bias = var<int8_t>(layer, "bias");
  const Values bias_shift = var<uint8_t>(layer, "bias_shift");
  const size_t units = bias.size();
  Values y(units);
  for (size_t m = 0; m < units; ++m) {
    int64_t acc = 0;
    for (size_t k = 0; k < x.size(); ++k) {
      acc += saturate(shift(x[k], static_cast<int>(in_shift[k])), buffer) * w[k * units + m];
    }
    const int64_t b = saturate(shift(bias[m], static_cast<int>(bias_shift[m])), post);
    y[m] = saturate(saturate(acc, buffer) + b, post);
  }
  if (layer.has_activation()) {
    const Values max_value = var<uint8_t>(layer, "max_value");
    const Values max_shift = var<uint8_t>(layer, "max_value_shift");
    for (size_t m = 0; m < units; ++m) {
      const int64_t clip = saturate(shift(max_value[m], static_cast<int>(max_shift[m])), post);
      y[m] = y[m] < 0 ? 0 : (y[m] > clip ? clip : y[m]);
    }
  }
  return rescale(layer, y, post);
}

Values add(const Layer& layer, const Values& a, const Values& b) {
  const int buffer = param(layer, "buffer_bits");
  const Values sa = var<uint8_t>(layer, "a_shift");
  const Values sb = var<uint8_t>(layer, "b_shift");
  const Values so = var<int8_t>(layer, "output_shift");
  Values out(a.size());
  for (size_t c = 0; c < a.size(); ++c) {
    const int64_t sum = saturate(shift(a[c], static_cast<int>(sa[c])), buffer) +
                        saturate(shift(b[c], static_cast<int>(sb[c])), buffer);
    out[c] = saturate(shift(saturate(sum, buffer), static_cast<int>(so[c])), param(layer, "output_bits"));
  }
  return out;
}


std::shared_ptr<Layer> dense(const std::string& name, int units, int activation, int output_bits, int buffer_bits,
                             int post_bits) {
  return make(LayerType::Dense1D,
              {{"units", units}, {"activation", activation}, {"output_bits", output_bits},
               {"buffer_bits", buffer_bits}, {"post_op_buffer_bits", post_bits}},
              name);
}


const std::map<std::string, std::pair<int, int>> kDenseRanges = {
    {"weights", {-128, 127}}, {"input_shift", {0, 3}},    {"bias", {-128, 127}},
    {"bias_shift", {0, 6}},   {"output_scales", {1, 9}}, {"max_value", {0, 255}},
    {"max_value_shift", {0, 12}}};


// InputData (4, 4, 3) -> Dense1D (ReLU, rescale to 8 bits) -> Dense1D (to 32
// bits) -> Dequantizer; small buffer widths so that sums saturate.
struct DenseChain {
  std::unique_ptr<Model> model = Model::create();
  std::shared_ptr<Layer> in = input_data(4, 4, 3);
  std::shared_ptr<Layer> d1 = dense("d1", 32, 1, 8, 20, 24);
  std::shared_ptr<Layer> d2 = dense("d2", 10, 0, 32, 18, 22);
  std::shared_ptr<Layer> deq = make(LayerType::Dequantizer, {}, "deq");

  // Input shifts of {0, 0} hand each layer's bytes (uint8, then int8)
  // unwidened to its matrix product.
  explicit DenseChain(unsigned seed, std::pair<int, int> input_shifts = {0, 3}) {
    std::mt19937 gen(seed);
    for (const auto& layer : {in, d1, d2, deq}) {
      model->add(layer);
    }
    auto ranges = kDenseRanges;
    ranges["input_shift"] = input_shifts;
    ranges["output_shift"] = {-12, 1};
    randomize(*d1, ranges, &gen);
    ranges["output_shift"] = {-3, 3};
    randomize(*d2, ranges, &gen);
    randomize(*deq, {{"scales", {-16, 16}}}, &gen);
  }

  std::vector<float> reference(const Values& x) const {
    const Values y = dense1d(*d2, dense1d(*d1, x));
    const std::vector<float> scales = [&] {
      const auto t = deq->variables().get("scales");
      return std::vector<float>(t->data<float>(), t->data<float>() + t->size());
    }();
    std::vector<float> out(y.size());
    for (size_t m = 0; m < y.size(); ++m) {
      out[m] = static_cast<float>(y[m]) * scales[m];
    }
    return out;
  }
};

TEST(ModelCpu, DenseChainMatchesReferenceAtAnyThreadCount) {
  for (const std::pair<int, int> input_shifts : {std::pair<int, int>{0, 3}, std::pair<int, int>{0, 0}}) {
    SCOPED_TRACE("input shifts up to " + std::to_string(input_shifts.second));
    DenseChain chain(11, input_shifts);
    std::mt19937 gen(5);
    const auto inputs = uint8_samples(Shape{37, 4, 4, 3}, &gen);
    const auto out = same_at_any_thread_count([&] { return chain.model->predict(inputs); });
    ASSERT_EQ(out->dimensions(), (Shape{37, 1, 1, 10}));
    const float* got = out->data<float>();
    size_t saturated = 0;
    for (uint32_t n = 0; n < 37; ++n) {
      const std::vector<float> expected = chain.reference(sample_values(*inputs, n));
      for (size_t m = 0; m < expected.size(); ++m) {
        EXPECT_EQ(got[n * 10 + m], expected[m]) << n << " " << m;
      }
    }
    // The fixture reaches the saturation edges of the first layer.
    for (uint32_t n = 0; n < 37; ++n) {
      const Values y = dense1d(*chain.d1, sample_values(*inputs, n));
      saturated += std::count(y.begin(), y.end(), 127);
    }
    EXPECT_GT(saturated, 0u);

    const auto& sequences = chain.model->sequences();
    ASSERT_EQ(sequences.size(), 1u);
    EXPECT_EQ(sequences[0]->name(), "SW/d1-deq");
  }
}

// Two threads making the first predict of a fresh model: one maps it, the
// other waits for that mapping rather than clearing it under the first.
TEST(ModelCpu, TwoThreadsMakingTheFirstPredictOfAFreshModel) {
  std::mt19937 gen(7);
  const auto inputs = uint8_samples(Shape{8, 4, 4, 3}, &gen);
  const std::vector<char> expected = bytes(*DenseChain(13).model->predict(inputs));
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    DenseChain chain(13);
    std::shared_ptr<Dense> outputs[2];
    std::string errors[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        try {
          outputs[t] = chain.model->predict(inputs);
        } catch (const std::exception& e) {
          errors[t] = e.what();
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    for (int t = 0; t < 2; ++t) {
      EXPECT_EQ(errors[t], "");
      ASSERT_NE(outputs[t], nullptr);
      EXPECT_EQ(bytes(*outputs[t]), expected);
    }
    EXPECT_EQ(chain.model->sequences().size(), 1u);
  }
}

// in -> a (Dense1D), b (Dense1D, ReLU) both from in; add = a + b;
// cat = [add, a].
TEST(ModelCpu, SplitAddConcatenateMatchesReferenceAtAnyThreadCount) {
  std::mt19937 gen(3);
  auto model = Model::create();
  auto in = input_data(2, 3, 4);
  auto a = dense("a", 16, 0, 8, 24, 26);
  auto b = dense("b", 16, 1, 8, 24, 26);
  auto sum = make(LayerType::Add, {{"output_bits", 8}, {"buffer_bits", 10}}, "add");
  auto cat = make(LayerType::Concatenate, {}, "cat");
  model->add(in);
  model->add(a, {in});
  model->add(b, {in});
  model->add(sum, {a, b});
  model->add(cat, {sum, a});
  auto ranges = kDenseRanges;
  ranges["output_shift"] = {-14, -6};
  randomize(*a, ranges, &gen);
  randomize(*b, ranges, &gen);
  randomize(*sum, {{"a_shift", {0, 3}}, {"b_shift", {0, 3}}, {"output_shift", {-3, 1}}}, &gen);

  const auto inputs = uint8_samples(Shape{19, 2, 3, 4}, &gen);
  const auto out = same_at_any_thread_count([&] { return model->forward(inputs); });
  ASSERT_EQ(out->dimensions(), (Shape{19, 1, 1, 32}));
  const int8_t* got = out->data<int8_t>();
  for (uint32_t n = 0; n < 19; ++n) {
    const Values x = sample_values(*inputs, n);
    const Values ya = dense1d(*a, x);
    const Values ys = add(*sum, ya, dense1d(*b, x));
    for (size_t c = 0; c < 16; ++c) {
      EXPECT_EQ(got[n * 32 + c], ys[c]) << n << " " << c;
      EXPECT_EQ(got[n * 32 + 16 + c], ya[c]) << n << " " << c;
    }
  }
}

// The routing of a run list of real nodes: B (Dense1D, 5 nodes) from the
// input, C (Dense1D, 5 nodes) from B, D (Add) of B then C.
TEST(ModelCpu, RoutingOfARealAdd) {
  auto model = Model::create();
  auto in = input_data(1, 1, 8);
  auto b = dense("B", 8, 0, 8, 32, 32);
  auto c = dense("C", 8, 0, 8, 32, 32);
  auto d = make(LayerType::Add, {{"output_bits", 8}, {"buffer_bits", 32}}, "D");
  model->add(in);
  model->add(b, {in});
  model->add(c, {b});
  model->add(d, {b, c});
  sw::Graph run;
  for (const auto& layer : {b, c, d}) {
    sw::add_subgraph(&run, sw::get_layer_graph(layer));
  }
  ASSERT_EQ(run.size(), 11u);
  const sw::Routing routing = sw::build_routing(run);
  using Targets = sw::Routing::Targets;
  const std::vector<Targets> expected = {
      {{0, 0}},          // sample input -> B0
      {{1, 0}},          {{2, 0}}, {{3, 0}}, {{4, 0}},  // B's chain
      {{5, 0}, {10, 0}},  // B4: C0 and the first slot of D
      {{6, 0}},          {{7, 0}}, {{8, 0}}, {{9, 0}},  // C's chain
      {{10, 1}},         // C4: the second slot of D
      {}};               // D: the sample result
  ASSERT_EQ(routing.entries.size(), expected.size());
  for (size_t e = 0; e < expected.size(); ++e) {
    EXPECT_EQ(routing.entries[e], expected[e]) << "entry " << e;
  }
  std::vector<size_t> slots(11, 1);
  slots[10] = 2;
  EXPECT_EQ(routing.slot_counts, slots);

  // Run through it: with unit scales and no shifts, D = B + C where C = B
  // rescaled again: B's outputs doubled, saturated to 8 bits.
  auto& weights = *static_cast<LayerImpl&>(*b).variables_impl().get("weights");
  auto& identity = *static_cast<LayerImpl&>(*c).variables_impl().get("weights");
  for (uint32_t k = 0; k < 8; ++k) {
    weights.data<int8_t>()[k * 8 + k] = static_cast<int8_t>(k % 2 ? 20 : -20);
    identity.data<int8_t>()[k * 8 + k] = 1;
  }
  std::shared_ptr<Dense> x = Dense::create(TensorType::uint8, Shape{1, 1, 8}, Dense::Layout::RowMajor);
  for (uint32_t k = 0; k < 8; ++k) {
    x->data<uint8_t>()[k] = static_cast<uint8_t>(k);
  }
  sw::Sequence seq({b, c, d});
  const auto out = seq.forward_samples({x}, nullptr);
  const auto& result = static_cast<const Dense&>(*out.at(0));
  const int8_t expected_values[] = {0, 40, -80, 120, -128, 127, -128, 127};
  for (uint32_t k = 0; k < 8; ++k) {
    EXPECT_EQ(result.data<int8_t>()[k], expected_values[k]) << k;
  }
}

// Mapping in two steps extends the one software sequence: same name rules
// and the same results as mapping all at once.
TEST(ModelCpu, MappingTwiceExtendsOneSequence) {
  DenseChain chain(23);
  SoftwareBackend backend;
  std::vector<std::shared_ptr<Sequence>> sequences;
  std::vector<std::shared_ptr<Layer>> first = {chain.d1};
  EXPECT_EQ(backend.map(&first, &sequences, nullptr).to_string(), "Success.");
  EXPECT_TRUE(first.empty());
  ASSERT_EQ(sequences.size(), 1u);
  EXPECT_EQ(sequences[0]->name(), "SW/d1");
  const auto* seq = sequences[0].get();

  std::vector<std::shared_ptr<Layer>> rest = {chain.d2, chain.deq};
  backend.map(&rest, &sequences, nullptr);
  ASSERT_EQ(sequences.size(), 1u);
  EXPECT_EQ(sequences[0].get(), seq);
  EXPECT_EQ(sequences[0]->name(), "SW/d1-deq");
  EXPECT_EQ(sequences[0]->passes().at(0)->layers.size(), 3u);

  std::mt19937 gen(9);
  const auto inputs = uint8_samples(Shape{5, 4, 4, 3}, &gen);
  const auto split = Dense::split(*inputs);
  const std::vector<std::shared_ptr<const Tensor>> samples(split.begin(), split.end());
  const auto outputs = static_cast<sw::Sequence&>(*sequences[0]).forward_samples(samples, nullptr);
  const auto whole = chain.model->predict(inputs);
  for (size_t n = 0; n < samples.size(); ++n) {
    const auto& got = static_cast<const Dense&>(*outputs[n]);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(std::memcmp(got.data<float>(), whole->data<float>() + n * 10, 10 * sizeof(float)), 0) << n;
  }
}

// Failures: labels for a last layer that cannot learn, before any sample
// runs; a kernel refusal on worker threads reaches the caller.
TEST(ModelCpu, FailuresReachTheCaller) {
  DenseChain chain(31);
  std::mt19937 gen(1);
  const auto inputs = uint8_samples(Shape{9, 4, 4, 3}, &gen);
  const auto split = Dense::split(*inputs);
  const std::vector<std::shared_ptr<const Tensor>> samples(split.begin(), split.end());
  sw::Sequence seq({chain.d1, chain.d2});
  const std::vector<int> labels = {0};
  try {
    seq.forward_samples(samples, &labels);
    ADD_FAILURE() << "fit on a layer that cannot learn";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("d2 cannot learn"), std::string::npos) << e.what();
  }

  // A shift of 40 is refused by the rescale of every sample.
  static_cast<LayerImpl&>(*chain.d2).variables_impl().get("output_shift")->data<int8_t>()[3] = 40;
  testing::set_thread_count(std::max(2, testing::max_thread_count()));
  try {
    seq.forward_samples(samples, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot perform a left shift higher than 31.");
  }
  testing::set_thread_count(testing::max_thread_count());
}

}  // namespace
}  // namespace lumeq
