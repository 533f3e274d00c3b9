// First-generation layers through the software engine and the learning rule
// of the last FullyConnected layer: the input choice, the winner search,
// and fit steps checked against the rule's own arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/layer_graph.h"
#include "engine/learn.h"
#include "model_reference.h"

namespace lumeq {
namespace {

using namespace reference;

TEST(Learning, ChoosingKOfN) {
  struct Row {
    size_t n, k;
    uint8_t offset;
    std::vector<size_t> chosen;
    uint8_t after;
  };
  const std::vector<Row> rows = {
      {10, 3, 0, {0, 5, 9}, 3},      // buckets [0,4), [4,7), [7,10)
      {10, 3, 6, {2, 4, 8}, 2},      // 6 % 4 = 2, 3 % 3 = 0, 1 % 3 = 1
      {4, 4, 255, {0, 1, 2, 3}, 1},  // buckets of one; the counter wraps
      {600, 1, 255, {255}, 0},       // only the first 256 of a bucket are reachable
      {0, 3, 7, {}, 7},
      {5, 0, 7, {}, 7}};
  for (const Row& row : rows) {
    uint8_t offset = row.offset;
    EXPECT_EQ(learn::n_choose_k(row.n, row.k, &offset), row.chosen) << row.n << " " << row.k;
    EXPECT_EQ(offset, row.after) << row.n << " " << row.k;
  }
}

std::shared_ptr<Dense> int32_tensor(const Shape& shape, const std::vector<int32_t>& values) {
  std::shared_ptr<Dense> t = Dense::create(TensorType::int32, shape, Dense::Layout::RowMajor);
  std::copy(values.begin(), values.end(), t->data<int32_t>());
  return t;
}

TEST(Learning, WinnerSearch) {
  // (W, H, P) = (2, 1, 3): pixel 0 then pixel 1.
  const auto potentials = int32_tensor(Shape{2, 1, 3}, {5, 9, 9, 9, 2, 1});
  const auto thresholds = int32_tensor(Shape{3}, {0, 0, 0});
  int p;
  unsigned n, x, y;
  ASSERT_TRUE(learn::winning_neuron(0, 3, *potentials, *thresholds, &p, &n, &x, &y));
  EXPECT_EQ(p, 9);
  EXPECT_EQ(n, 0u);  // ties: the lowest neuron, then the first pixel met
  EXPECT_EQ(x, 1u);
  ASSERT_TRUE(learn::winning_neuron(1, 3, *potentials, *thresholds, &p, &n, &x, &y));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(x, 0u);
  const auto high = int32_tensor(Shape{3}, {9, 9, 9});
  EXPECT_FALSE(learn::winning_neuron(0, 3, *potentials, *high, &p, &n, &x, &y));
  EXPECT_EQ(n, 0xFFFFFFFFu);
  EXPECT_EQ(p, 0);
  // More neurons than the potentials or thresholds hold: refused, not read.
  EXPECT_THROW(learn::winning_neuron(0, 4, *potentials, *thresholds, &p, &n, &x, &y), std::invalid_argument);
  EXPECT_THROW(learn::winning_neuron(0, 3, *potentials, *int32_tensor(Shape{2}, {0, 0}), &p, &n, &x, &y),
               std::invalid_argument);
}

Params v1_conv(int filters, int act_bits, int pool_type) {
  return {{"kernel_width", 3}, {"kernel_height", 3}, {"padding", 1}, {"filters", filters}, {"stride_x", 1},
          {"stride_y", 1}, {"weights_bits", 8}, {"pooling_width", pool_type == 1 ? 2 : -1},
          {"pooling_height", pool_type == 1 ? 2 : -1}, {"pool_type", pool_type},
          {"pooling_stride_x", pool_type == 1 ? 2 : -1}, {"pooling_stride_y", pool_type == 1 ? 2 : -1},
          {"activation", 1}, {"act_bits", act_bits}};
}

// InputConvolutional (max pooling) -> SeparableConvolutional ->
// Convolutional -> FullyConnected: node counts and the same outputs at one
// thread and at all threads.
TEST(FirstGeneration, ChainAtAnyThreadCount) {
  auto model = Model::create();
  Params ic = v1_conv(4, 4, 1);
  ic.insert({{"input_width", 10}, {"input_height", 10}, {"input_channels", 1}, {"padding_value", 3}});
  auto input = make(LayerType::InputConvolutional, ic, "ic");
  auto sep = make(LayerType::SeparableConvolutional, v1_conv(6, 2, 0), "sep");
  auto conv = make(LayerType::Convolutional, v1_conv(8, 1, 1), "conv");
  auto fc = make(LayerType::FullyConnected, {{"units", 7}, {"weights_bits", 2}, {"activation", 1}, {"act_bits", 2}},
                 "fc");
  std::mt19937 gen(12);
  for (const auto& layer : {input, sep, conv, fc}) {
    model->add(layer);
    const int low = layer == fc ? 0 : -1;  // the dense layer leans positive so that it fires
    randomize(*layer, {{"weights", {low, 1}}, {"weights_pw", {low, 1}}, {"threshold", {0, 3}}}, &gen);
  }
  const std::vector<std::pair<std::shared_ptr<Layer>, size_t>> counts = {
      {input, 3}, {sep, 2}, {conv, 3}, {fc, 2}};  // main, [pooling], activation
  for (const auto& [layer, count] : counts) {
    EXPECT_EQ(sw::get_layer_graph(layer).size(), count) << layer->get_name();
  }
  const auto inputs = uint8_samples(Shape{19, 10, 10, 1}, &gen);
  const auto out = same_at_any_thread_count([&] { return model->forward(inputs); });
  ASSERT_EQ(out->dimensions(), (Shape{19, 1, 1, 7}));
  const uint8_t* levels = out->data<uint8_t>();
  EXPECT_NE(std::count(levels, levels + out->size(), uint8_t{0}), static_cast<long>(out->size()));
}

// The first-generation activation: the potential above the channel's
// threshold in steps of act_step (taken in sixteenths), level 1 for the
// first step, capped at the top level of `bits`.
int64_t v1_level(int64_t potential, int64_t threshold, float act_step, int bits) {
  const int64_t d = potential - threshold;
  if (d <= 0) return 0;
  const int64_t step16 = static_cast<int64_t>(std::floor(act_step * 16.0f));
  const int64_t top = (int64_t{1} << bits) - 1;
  return std::min(top, (16 * d - 1) * (int64_t{1} << bits) / (16 * step16) + 1);
}

// InputData (5, 4, 2) of 2-bit values -> Convolutional (3x3, Same, 6
// filters, 2-bit activations) -> FullyConnected (5 neurons, 2-bit
// activations), against the convolution written as a sum over the padded
// window with the kernel turned half a turn and the dense product over the
// input enumerated first dimension fastest.
TEST(FirstGeneration, ChainMatchesItsArithmetic) {
  constexpr uint32_t W = 5, H = 4, C = 2, F = 6, N = 5;
  auto model = Model::create();
  auto input = make(LayerType::InputData,
                    {{"input_bits", 2}, {"input_width", W}, {"input_height", H}, {"input_channels", C},
                     {"input_signed", 0}},
                    "in");
  auto conv = make(LayerType::Convolutional, v1_conv(F, 2, 0), "conv");
  auto fc = make(LayerType::FullyConnected, {{"units", N}, {"weights_bits", 2}, {"activation", 1}, {"act_bits", 2}},
                 "fc");
  std::mt19937 gen(7);
  for (const auto& layer : {input, conv, fc}) {
    model->add(layer);
    randomize(*layer, {{"weights", {-3, 3}}, {"threshold", {0, 6}}, {"act_step", {4, 16}}}, &gen);
  }
  std::shared_ptr<Dense> samples = Dense::create(TensorType::uint8, Shape{3, W, H, C}, Dense::Layout::RowMajor);
  std::uniform_int_distribution<int> two_bits(0, 3);
  for (uint64_t i = 0; i < samples->size(); ++i) samples->data<uint8_t>()[i] = static_cast<uint8_t>(two_bits(gen));
  const auto out = model->forward(samples);
  ASSERT_EQ(out->dimensions(), (Shape{3, 1, 1, N}));

  const Dense& cw = *conv->variables().get("weights");  // (F, C, Ky, Kx), column-major
  const auto& cs = cw.strides();
  const auto conv_weight = [&](int kx, int ky, uint32_t c, uint32_t f) {
    return int64_t{cw.data<int8_t>()[f * cs[0] + c * cs[1] + ky * cs[2] + kx * cs[3]]};
  };
  const Values conv_threshold = var<int32_t>(*conv, "threshold"), fc_threshold = var<int32_t>(*fc, "threshold");
  const float* conv_step = conv->variables().get("act_step")->data<float>();
  const float* fc_step = fc->variables().get("act_step")->data<float>();
  const int8_t* fc_weights = fc->variables().get("weights")->data<int8_t>();  // neuron n of input k at N k + n
  size_t firing = 0;
  for (size_t sample = 0; sample < 3; ++sample) {
    const Values in = sample_values(*samples, sample);
    const auto at = [&](int x, int y, uint32_t c) -> int64_t {
      if (x < 0 || y < 0 || x >= int(W) || y >= int(H)) return 0;
      return in[(uint32_t(x) * H + uint32_t(y)) * C + c];
    };
    Values potentials(N, 0);
    for (uint32_t x = 0; x < W; ++x) {
      for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t f = 0; f < F; ++f) {
          int64_t sum = 0;
          for (int kx = 0; kx < 3; ++kx) {
            for (int ky = 0; ky < 3; ++ky) {
              for (uint32_t c = 0; c < C; ++c) {
                sum += at(int(x) + kx - 1, int(y) + ky - 1, c) * conv_weight(2 - kx, 2 - ky, c, f);
              }
            }
          }
          const int64_t level = v1_level(sum, conv_threshold[f], conv_step[f], 2);
          const uint32_t k = x + W * (y + H * f);
          for (uint32_t n = 0; n < N; ++n) potentials[n] += level * fc_weights[N * k + n];
        }
      }
    }
    for (uint32_t n = 0; n < N; ++n) {
      const int64_t expected = v1_level(saturate(potentials[n], 20), fc_threshold[n], fc_step[n], 2);
      firing += expected != 0 ? 1 : 0;
      EXPECT_EQ(out->data<uint8_t>()[sample * N + n], expected) << "sample " << sample << " neuron " << n;
    }
  }
  EXPECT_GT(firing, 0u);
}

// InputData (4, 4, 2) of single bits -> Convolutional (8 filters, 1 bit) ->
// FullyConnected (4 neurons, 2 classes) compiled for learning. Each fit of
// one sample with label 1 is one step of the rule among neurons 2 and 3.
struct LearningModel {
  std::unique_ptr<Model> model = Model::create();
  std::shared_ptr<Layer> in = make(LayerType::InputData,
                                   {{"input_bits", 1}, {"input_width", 4}, {"input_height", 4},
                                    {"input_channels", 2}, {"input_signed", 0}},
                                   "in");
  std::shared_ptr<Layer> conv = make(LayerType::Convolutional, v1_conv(8, 1, 0), "conv");
  std::shared_ptr<Layer> fc =
      make(LayerType::FullyConnected, {{"units", 4}, {"weights_bits", 1}, {"activation", 1}, {"act_bits", 1}}, "fc");

  LearningModel() {
    model->add(in);
    model->add(conv);
    model->add(fc);
    std::mt19937 gen(21);
    randomize(*conv, {{"weights", {-128, 127}}}, &gen);
    model->compile(*LearningParams::create(LearningType::LumeqUnsupervised, {{"num_weights", 64},
                                                                             {"num_classes", 2},
                                                                             {"initial_plasticity", 0.5},
                                                                             {"learning_competition", 0.25},
                                                                             {"min_plasticity", 0.125},
                                                                             {"plasticity_decay", 0.25}}));
  }

  std::vector<int32_t> variable(const std::string& name) const {
    const auto t = fc->variables().get(name);
    return {t->data<int32_t>(), t->data<int32_t>() + t->size()};
  }
  std::vector<int8_t> weights() const {
    const auto t = fc->variables().get("weights");
    return {t->data<int8_t>(), t->data<int8_t>() + t->size()};
  }
};

TEST(Learning, FitStepsFollowTheRule) {
  LearningModel m;
  std::mt19937 gen(30);
  std::shared_ptr<Dense> sample = Dense::create(TensorType::uint8, Shape{1, 4, 4, 2}, Dense::Layout::RowMajor);
  for (uint64_t i = 0; i < sample->size(); ++i) sample->data<uint8_t>()[i] = static_cast<uint8_t>(gen() % 2);
  // The spikes the learning layer sees: the convolution's binary (4, 4, 8)
  // output, in the order of the fully connected weights (x fastest).
  sw::Sequence front({m.conv});
  const auto split = Dense::split(*sample);
  const auto spikes_tensor = front.forward_samples({split[0]}, nullptr).at(0);
  const auto& spikes_dense = static_cast<const Dense&>(*spikes_tensor);
  std::vector<uint8_t> spikes(128);
  for (uint32_t x = 0; x < 4; ++x) {
    for (uint32_t y = 0; y < 4; ++y) {
      for (uint32_t c = 0; c < 8; ++c) spikes[x + 4 * (y + 4 * c)] = spikes_dense.data<uint8_t>()[(x * 4 + y) * 8 + c];
    }
  }
  ASSERT_GT(std::count(spikes.begin(), spikes.end(), 1), 20);
  ASSERT_GT(std::count(spikes.begin(), spikes.end(), 0), 20);

  uint8_t offset = 0;  // the sequence's counter, mirrored
  std::vector<int32_t> expected_thswap = {32, 32, 32, 32};
  const std::vector<int32_t> plasticity = {24, 16, 8, 8, 8};
  for (int step = 0; step < 5; ++step) {
    std::vector<int8_t> w = m.weights();
    const std::vector<int32_t> thresholds = m.variable("threshold_learning");
    // Winner among neurons 2 and 3: the most connected inputs that fired.
    int best = 0;
    int winner = -1;
    for (int j = 2; j < 4; ++j) {
      int potential = 0;
      for (size_t k = 0; k < 128; ++k) potential += w[j + 4 * k] * spikes[k];
      if (potential > thresholds[j] && potential > best) {
        best = potential;
        winner = j;
      }
    }
    ASSERT_GE(winner, 2);
    std::vector<learn::Position> connect, disconnect;
    for (unsigned k = 0; k < 128; ++k) {
      if (spikes[k] == 1 && w[winner + 4 * k] == 0) connect.push_back({0, 0, k});
      if (spikes[k] == 0 && w[winner + 4 * k] == 1) disconnect.push_back({0, 0, k});
    }
    const size_t moves = std::min<size_t>({size_t(expected_thswap[winner]), connect.size(), disconnect.size()});
    for (size_t i : learn::n_choose_k(disconnect.size(), moves, &offset)) w[winner + 4 * disconnect[i][2]] = 0;
    for (size_t i : learn::n_choose_k(connect.size(), moves, &offset)) w[winner + 4 * connect[i][2]] = 1;

    m.model->fit(sample, {1});
    expected_thswap[winner] = plasticity[step];
    EXPECT_EQ(m.variable("thswap"), expected_thswap) << "step " << step;
    EXPECT_EQ(m.weights(), w) << "step " << step;
    if (moves > 0) {
      EXPECT_EQ(m.variable("threshold_learning")[winner], std::min(48, best)) << "step " << step;
    }
    EXPECT_EQ(std::count(w.begin() + 0, w.end(), 1), 4 * 64);  // moves keep the count of synapses
  }
}

TEST(Learning, LabelsAndClasses) {
  LearningModel m;
  std::shared_ptr<Dense> sample = Dense::create(TensorType::uint8, Shape{1, 4, 4, 2}, Dense::Layout::RowMajor);
  std::fill(sample->data<uint8_t>(), sample->data<uint8_t>() + sample->size(), uint8_t{1});
  const auto before = m.variable("thswap");
  try {
    m.model->fit(sample, {2});
    ADD_FAILURE() << "label 2 of 2 classes";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Input Label is larger than allowed for the configured number of classes.");
  }
  EXPECT_EQ(m.variable("thswap"), before);
  // Label 0 restricts the winner to neurons 0 and 1.
  m.model->fit(sample, {0});
  const auto after = m.variable("thswap");
  EXPECT_EQ(std::vector<int32_t>(after.begin() + 2, after.end()), std::vector<int32_t>(2, 32));
  EXPECT_EQ(std::count(after.begin(), after.begin() + 2, 24), 1);
}

// A spike map shorter than the weight positions is refused before anything
// changes.
TEST(Learning, ShortSpikeMapIsRefused) {
  LearningModel m;
  std::shared_ptr<Dense> potentials = Dense::create(TensorType::int32, Shape{1, 1, 4}, Dense::Layout::RowMajor);
  std::fill(potentials->data<int32_t>(), potentials->data<int32_t>() + 4, 5);
  std::shared_ptr<Dense> input = Dense::create(TensorType::uint8, Shape{4, 4, 4}, Dense::Layout::RowMajor);
  uint8_t offset = 0;
  const auto before = m.variable("thswap");
  EXPECT_THROW(learn::learn(input, *potentials, m.fc.get(), &offset, -1), std::invalid_argument);
  EXPECT_EQ(m.variable("thswap"), before);
  EXPECT_EQ(offset, 0);
}

}  // namespace
}  // namespace lumeq
