// A Quantizer as the first layer of a model run by the software engine.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/layer_graph.h"
#include "model_reference.h"

namespace lumeq {
namespace {

using namespace reference;

std::shared_ptr<Layer> quantizer(int w, int h, int c, int bits, int is_signed, int channels_first) {
  return make(LayerType::Quantizer,
              {{"output_bits", bits}, {"input_width", w}, {"input_height", h}, {"input_channels", c},
               {"output_signed", is_signed}, {"channels_first", channels_first}},
              "q");
}

void set_floats(Layer& layer, const std::string& name, const std::vector<float>& values) {
  auto t = static_cast<LayerImpl&>(layer).variables_impl().get(name);
  std::copy(values.begin(), values.end(), t->data<float>());
}

std::shared_ptr<Dense> floats(const Shape& shape, const std::vector<float>& values) {
  std::shared_ptr<Dense> t = Dense::create(TensorType::float32, shape, Dense::Layout::RowMajor);
  std::copy(values.begin(), values.end(), t->data<float>());
  return t;
}

// Unsigned 8 bits, scale 0.5, zero point 10 on channel 0; unit scale and
// zero point 0 on channel 1.
TEST(ModelQuantizer, UnsignedRoundsHalfAwayAndClamps) {
  auto model = Model::create();
  auto q = quantizer(2, 2, 2, 8, 0, 0);
  model->add(q);
  auto dense = make(LayerType::Dense1D, {{"units", 1}, {"output_bits", 32}, {"buffer_bits", 32}, {"activation", 0}},
                    "d");
  model->add(dense);
  set_floats(*q, "scales", {0.5f, 1.0f});
  static_cast<LayerImpl&>(*q).variables_impl().get("zero_points")->data<uint8_t>()[0] = 10;
  // The dense layer reads back the first quantized value of each sample.
  static_cast<LayerImpl&>(*dense).variables_impl().get("weights")->data<int8_t>()[0] = 1;
  EXPECT_EQ(sw::get_layer_graph(q).size(), 1u);
  const std::vector<float> firsts = {3.0f, -3.0f, 1000.0f, -100.0f, 2.5f, -2.5f};
  const std::vector<int32_t> expected = {12, 8, 255, 0, 11, 9};  // round(1.25) = 1, round(-1.25) = -1
  std::vector<float> values;
  for (float f : firsts) values.insert(values.end(), {f, 7.5f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
  const auto inputs = floats(Shape{6, 2, 2, 2}, values);
  const auto out = same_at_any_thread_count([&] { return model->forward(inputs); });
  ASSERT_EQ(out->dimensions(), (Shape{6, 1, 1, 1}));
  for (size_t n = 0; n < expected.size(); ++n) {
    EXPECT_EQ(out->data<int32_t>()[n], expected[n]) << n;
  }
}

// Signed 4 bits, channels first: a (C, H, W) = (3, 2, 2) sample comes out
// (2, 2, 3), each value with the scale of its channel.
TEST(ModelQuantizer, SignedChannelsFirst) {
  // Channels first, the layer's input (width, height, channels) is (C, H, W).
  auto q = quantizer(3, 2, 2, 4, 1, 1);
  set_floats(*q, "scales", {1.0f, 2.0f, -1.0f});
  sw::Sequence seq({q});
  std::vector<float> chw(12);
  for (size_t i = 0; i < chw.size(); ++i) chw[i] = static_cast<float>(i) * 0.75f - 3.0f;
  const auto out = seq.forward_samples({floats(Shape{3, 2, 2}, chw)}, nullptr);
  const auto& result = static_cast<const Dense&>(*out.at(0));
  ASSERT_EQ(result.dimensions(), (Shape{2, 2, 3}));
  const float scales[] = {1.0f, 2.0f, -1.0f};
  for (uint32_t h = 0; h < 2; ++h) {
    for (uint32_t w = 0; w < 2; ++w) {
      for (uint32_t c = 0; c < 3; ++c) {
        const float product = chw[(c * 2 + h) * 2 + w] * scales[c];
        const long expected = std::max(-8L, std::min(7L, std::lround(product)));
        EXPECT_EQ(result.data<int8_t>()[(h * 2 + w) * 3 + c], expected) << h << w << c;
      }
    }
  }
}

}  // namespace
}  // namespace lumeq
