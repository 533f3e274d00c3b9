// Stream layers through the software engine: the frame buffer of
// BufferTempConv against a naive reference, the dependence of each result
// on the frames before it, the recurrent state of StatefulRecurrent carried
// from sample to sample, and operations copied before their first call
// keeping a state of their own.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "engine/layer_graph.h"
#include "model_reference.h"

namespace lumeq {
namespace {

using namespace reference;

constexpr uint32_t kW = 3, kH = 2, kC = 4, kFilters = 5, kFifo = 3;

struct TempConvModel {
  std::unique_ptr<Model> model = Model::create();
  std::shared_ptr<Layer> in = input_data(kW, kH, kC);
  std::shared_ptr<Layer> tc = make(LayerType::BufferTempConv,
                                   {{"filters", int(kFilters)}, {"fifo_size", int(kFifo)}, {"output_bits", 8},
                                    {"buffer_bits", 18}, {"post_op_buffer_bits", 20}, {"activation", 0}},
                                   "tc");

  explicit TempConvModel(unsigned seed) {
    model->add(in);
    model->add(tc);
    std::mt19937 gen(seed);
    randomize(*tc, {{"weights", {-128, 127}}, {"input_shift", {0, 3}}, {"bias", {-128, 127}}, {"bias_shift", {0, 6}},
                    {"output_scales", {1, 9}}, {"output_shift", {-12, -7}}},
              &gen);
  }

  // The output for the last frame of `frames` (the frame buffer starts with
  // zeros: only the last kFifo frames count).
  Values reference(const std::vector<Values>& frames) const {
    const Values w = var<int8_t>(*tc, "weights");
    const Values in_shift = var<uint8_t>(*tc, "input_shift");
    const Values bias = var<int8_t>(*tc, "bias");
    const Values bias_shift = var<uint8_t>(*tc, "bias_shift");
    const int buffer = 18, post = 20;
    Values y(kW * kH * kFilters);
    for (uint32_t p = 0; p < kW * kH; ++p) {
      for (uint32_t f = 0; f < kFilters; ++f) {
        int64_t acc = 0;
        for (uint32_t slot = 0; slot < kFifo; ++slot) {
          const int64_t age = kFifo - 1 - slot;  // slot kFifo - 1 holds the newest frame
          if (age >= static_cast<int64_t>(frames.size())) continue;
          const Values& frame = frames[frames.size() - 1 - age];
          for (uint32_t c = 0; c < kC; ++c) {
            const int64_t x = saturate(shift(frame[p * kC + c], static_cast<int>(in_shift[c])), buffer);
            acc += x * w[(slot * kC + c) * kFilters + f];
          }
        }
        const int64_t b = saturate(shift(bias[f], static_cast<int>(bias_shift[f])), post);
        y[p * kFilters + f] = saturate(saturate(acc, buffer) + b, post);
      }
    }
    return rescale(*tc, y, post);
  }
};

TEST(ModelTemporal, BufferTempConvFollowsTheStream) {
  TempConvModel m(3);
  std::mt19937 gen(6);
  const auto inputs = uint8_samples(Shape{7, kW, kH, kC}, &gen);
  const auto out = m.model->forward(inputs);
  ASSERT_EQ(out->dimensions(), (Shape{7, kW, kH, kFilters}));
  std::vector<Values> frames;
  for (uint32_t n = 0; n < 7; ++n) {
    frames.push_back(sample_values(*inputs, n));
    const Values expected = m.reference(frames);
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(out->data<int8_t>()[n * expected.size() + i], expected[i]) << n << " " << i;
    }
  }
  // The frame buffer carries over to the next call.
  const auto next = m.model->forward(uint8_samples(Shape{1, kW, kH, kC}, &gen));
  EXPECT_NE(bytes(*next), bytes(*Dense::create(TensorType::int8, Shape{1, kW, kH, kFilters}, Dense::Layout::RowMajor)));
}

// Frame A then B gives another result for B than frame C then B; a batch
// handed to the sequence at once is taken in order whatever the thread
// count, as frame-by-frame calls would.
TEST(ModelTemporal, ResultsDependOnEarlierFramesAtAnyThreadCount) {
  std::mt19937 gen(9);
  const auto frames = uint8_samples(Shape{6, kW, kH, kC}, &gen);
  const auto split = Dense::split(*frames);
  const std::vector<std::shared_ptr<const Tensor>> batch(split.begin(), split.end());
  std::vector<std::vector<char>> runs;
  for (int threads : {1, std::max(2, testing::max_thread_count())}) {
    TempConvModel m(4);
    sw::Sequence seq({m.tc});
    testing::set_thread_count(threads);
    const auto outputs = seq.forward_samples(batch, nullptr);
    std::vector<char> all;
    for (const auto& o : outputs) {
      const auto b = bytes(static_cast<const Dense&>(*o));
      all.insert(all.end(), b.begin(), b.end());
    }
    runs.push_back(all);
  }
  testing::set_thread_count(testing::max_thread_count());
  EXPECT_EQ(runs[0], runs[1]);

  TempConvModel m(4);
  sw::Sequence ab({m.tc});
  sw::Sequence cb({m.tc});
  ab.forward_samples({split[0]}, nullptr);
  cb.forward_samples({split[1]}, nullptr);
  const auto b_after_a = ab.forward_samples({split[2]}, nullptr);
  const auto b_after_c = cb.forward_samples({split[2]}, nullptr);
  EXPECT_NE(bytes(static_cast<const Dense&>(*b_after_a[0])), bytes(static_cast<const Dense&>(*b_after_c[0])));
}

// A copy of a temporal operation taken before its first call keeps its own
// frame buffer; a copy taken after shares it.
TEST(ModelTemporal, CopiesBeforeTheFirstCallKeepTheirOwnState) {
  for (LayerType type : {LayerType::BufferTempConv, LayerType::DepthwiseBufferTempConv}) {
    TempConvModel m(5);
    std::shared_ptr<Layer> layer = m.tc;
    if (type == LayerType::DepthwiseBufferTempConv) {
      layer = make(type, {{"fifo_size", 3}, {"output_bits", 8}, {"buffer_bits", 18}, {"activation", 0}}, "dtc");
      m.model->add(layer, {m.in});
      std::mt19937 gen(1);
      randomize(*layer, {{"weights", {-128, 127}}, {"input_shift", {0, 2}}}, &gen);
    }
    const sw::Graph graph = sw::get_layer_graph(layer);
    sw::Operation original = graph[0]->operation;
    sw::Operation early_copy = original;
    std::mt19937 gen(2);
    const auto frames = uint8_samples(Shape{2, kW, kH, kC}, &gen);
    const auto split = Dense::split(*frames);
    const auto first = original({split[0]}, *layer);
    sw::Operation late_copy = original;
    const auto second = original({split[1]}, *layer);
    EXPECT_EQ(bytes(*early_copy({split[0]}, *layer)), bytes(*first)) << layer->get_name();
    EXPECT_NE(bytes(*first), bytes(*second));
    // The late copy's buffer already holds both frames.
    const auto third = late_copy({split[1]}, *layer);
    EXPECT_NE(bytes(*third), bytes(*second)) << layer->get_name();
  }
}

// StatefulRecurrent: seven operations of its own (and the rescale of the
// graph's tail). With unit projections, A = 1 and no shifts, the output is
// the running sum of the doubled inputs, kept every second step, minus one:
// the state carries from one sample to the next.
TEST(ModelTemporal, StatefulRecurrentCarriesItsState) {
  constexpr uint32_t kT = 4, kN = 3;
  auto model = Model::create();
  auto in = make(LayerType::InputData,
                 {{"input_bits", 8}, {"input_width", 1}, {"input_height", int(kT)}, {"input_channels", int(kN)},
                  {"input_signed", 1}},
                 "in");
  auto sr = make(LayerType::StatefulRecurrent,
                 {{"subsample", 2}, {"stateful_channels", int(kN)}, {"output_channels", int(kN)}, {"buffer_bits", 20},
                  {"output_bits", 32}, {"post_op_buffer_bits", 24}, {"internal_state_bits", 8}, {"activation", 0}},
                 "sr");
  model->add(in);
  model->add(sr);
  auto& vars = static_cast<LayerImpl&>(*sr).variables_impl();
  for (uint32_t k = 0; k < kN; ++k) {
    vars.get("in_proj")->data<int8_t>()[k * kN + k] = 1;
    vars.get("out_proj")->data<int8_t>()[k * kN + k] = 1;
    vars.get("A_real")->data<int16_t>()[k] = 1;
    vars.get("input_shift")->data<uint8_t>()[k] = 1;
    vars.get("bias")->data<int8_t>()[k] = -1;
    vars.get("output_scales")->data<uint8_t>()[k] = 1;
  }
  EXPECT_EQ(sw::get_layer_graph(sr).size(), 8u);

  std::shared_ptr<Dense> x = Dense::create(TensorType::int8, Shape{3, 1, kT, kN}, Dense::Layout::RowMajor);
  for (uint64_t i = 0; i < x->size(); ++i) x->data<int8_t>()[i] = static_cast<int8_t>(i % 5 - 2);
  const auto out = model->forward(x);
  ASSERT_EQ(out->dimensions(), (Shape{3, 1, kT / 2, kN}));
  std::vector<int64_t> state(kN, 0);
  for (uint32_t n = 0; n < 3; ++n) {
    for (uint32_t t = 0; t < kT; ++t) {
      for (uint32_t c = 0; c < kN; ++c) {
        // The state saturates to internal_state_bits (8).
        state[c] = saturate(state[c] + 2 * x->data<int8_t>()[(n * kT + t) * kN + c], 8);
        if (t % 2 == 1) {
          EXPECT_EQ(out->data<int32_t>()[(n * kT / 2 + t / 2) * kN + c], state[c] - 1) << n << " " << t << " " << c;
        }
      }
    }
  }
}

// WispPostProcessing: one operation; its first input rescaled to 16 bits,
// compared over time with its second; a missing second input is an
// out-of-range access.
TEST(ModelTemporal, WispPostProcessing) {
  auto link = [](const std::shared_ptr<Layer>& layer, const std::vector<std::shared_ptr<Layer>>& inbounds) {
    for (const auto& inbound : inbounds) static_cast<LayerImpl&>(*inbound).add_outbound(layer);
    layer->build(inbounds);
    return layer;
  };
  auto input = [&](int bits, const std::string& name) {
    return link(make(LayerType::InputData,
                     {{"input_bits", bits}, {"input_width", 1}, {"input_height", 4}, {"input_channels", 2},
                      {"input_signed", 1}},
                     name),
                {});
  };
  auto sr = link(make(LayerType::StatefulRecurrent,
                      {{"subsample", 1}, {"stateful_channels", 2}, {"output_channels", 2}, {"buffer_bits", 32},
                       {"output_bits", 32}, {"post_op_buffer_bits", 32}, {"internal_state_bits", 16},
                       {"activation", 0}},
                      "sr"),
                 {input(8, "x")});
  auto wisp = link(make(LayerType::WispPostProcessing, {{"buffer_bits", 32}}, "wisp"), {sr, input(16, "data")});
  auto& vars = static_cast<LayerImpl&>(*wisp).variables_impl();
  vars.get("input_scales")->data<uint16_t>()[0] = 1;
  vars.get("input_scales")->data<uint16_t>()[1] = 2;
  vars.get("threshold")->data<uint16_t>()[0] = 10;
  vars.get("threshold")->data<uint16_t>()[1] = 10;
  const sw::Graph graph = sw::get_layer_graph(wisp);
  ASSERT_EQ(graph.size(), 1u);
  auto a = Dense::create(TensorType::int32, Shape{1, 4, 2}, Dense::Layout::RowMajor);
  auto b = Dense::create(TensorType::int16, Shape{1, 4, 2}, Dense::Layout::RowMajor);
  for (uint32_t t = 0; t < 4; ++t) {
    a->data<int32_t>()[t * 2] = 20;      // channel 0: |0 - 20| = 20 > 10
    a->data<int32_t>()[t * 2 + 1] = 3;   // channel 1: |0 - 6| = 6 <= 10
  }
  const std::shared_ptr<const Dense> first = std::move(a);
  const std::shared_ptr<const Dense> second = std::move(b);
  EXPECT_THROW(graph[0]->operation({first}, *wisp), std::out_of_range);
  const auto flags = graph[0]->operation({first, second}, *wisp);
  ASSERT_EQ(flags->dimensions(), (Shape{1, 1, 2}));
  EXPECT_EQ(flags->type(), TensorType::bit);  // one byte per flag
  EXPECT_EQ(bytes(*flags), (std::vector<char>{1, 0}));

  // The layer's widest working width (44 bits) runs too.
  auto wide = link(make(LayerType::WispPostProcessing, {{"buffer_bits", 44}}, "wide"), {sr, input(16, "data2")});
  static_cast<LayerImpl&>(*wide).variables_impl().get("input_scales")->data<uint16_t>()[0] = 1;
  const auto wide_flags = sw::get_layer_graph(wide)[0]->operation({first, second}, *wide);
  EXPECT_EQ(bytes(*wide_flags), (std::vector<char>{1, 0}));
}

}  // namespace
}  // namespace lumeq
