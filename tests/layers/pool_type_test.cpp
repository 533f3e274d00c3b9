// A pool_type that names no pooling kind: no operation pools for it, so a
// layer whose pooling record keeps the convolution's size declares what it
// computes and is kept, while one whose record changes the size is refused.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/seeded_variables.h"
#include "layer_test_util.h"
#include "model/model.h"

namespace lumeq {
namespace {

using namespace testing_util;

struct Kind {
  LayerType type;
  uint32_t side;    // side of the square map the layer reads
  int input_bits;   // bits of the InputData before it, 0 for an input layer
  Params keeps;     // pooling parameters whose record keeps the convolution's size
  Params shrinks;   // the same kind with a record that halves it or makes it 1x1
};

// A window of 1 at stride 1 keeps any size; a global window keeps only a
// 1x1 map (the first generation takes no other window with a kind other
// than Max).
const Kind kKinds[] = {
    {LayerType::Conv2D, 8, 8, {{"pool_size", 1}, {"pool_stride", 1}}, {{"pool_size", 2}, {"pool_stride", 2}}},
    {LayerType::DepthwiseConv2D, 8, 8, {{"pool_size", 1}, {"pool_stride", 1}}, {{"pool_size", 2}, {"pool_stride", 2}}},
    {LayerType::InputConv2D, 8, 0, {{"pool_size", 1}, {"pool_stride", 1}}, {{"pool_size", 2}, {"pool_stride", 2}}},
    {LayerType::Convolutional, 1, 4, {}, {}},
    {LayerType::SeparableConvolutional, 1, 4, {}, {}},
    {LayerType::InputConvolutional, 1, 0, {}, {}},
};

Params with(Params params, const Params& change) {
  for (const auto& [key, value] : change) params[key] = value;
  return params;
}

// The kind's valid parameters on a `side` x `side` map.
Params kind_params(const Kind& kind, uint32_t side, int pool_type, const Params& pooling) {
  Params params = with(valid_params(kind.type), pooling);
  params["pool_type"] = pool_type;
  const int s = static_cast<int>(side);
  if (kind.type == LayerType::InputConv2D) params = with(params, {{"input_x", s}, {"input_y", s}});
  if (kind.type == LayerType::InputConvolutional) params = with(params, {{"input_width", s}, {"input_height", s}});
  return params;
}

// A model of the kind's layer (behind an InputData when it is no input
// layer), with seeded variables.
std::unique_ptr<Model> model_of(const Kind& kind, uint32_t side, int pool_type, const Params& pooling) {
  auto model = Model::create();
  if (kind.input_bits != 0) {
    model->add(make(LayerType::InputData, {{"input_bits", kind.input_bits},
                                           {"input_width", static_cast<int>(side)},
                                           {"input_height", static_cast<int>(side)},
                                           {"input_channels", 3},
                                           {"input_signed", 0}},
                    "in"));
  }
  model->add(make(kind.type, kind_params(kind, side, pool_type, pooling), "conv"));
  testing::seed_variables(*model, 11, {{"weights_pw", {-128, 127}}});
  return model;
}

std::string bytes_of(const Dense& t) { return std::string(t.buffer()->data(), t.buffer()->size()); }

TEST(UnknownPoolType, KeptWhereThePoolingKeepsTheSizeAndRunsUnpooled) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(static_cast<int>(kind.type));
    const auto unpooled = model_of(kind, kind.side, 0, kind.keeps);
    std::mt19937 gen(3);
    std::uniform_int_distribution<int> pixel(0, kind.input_bits == 4 ? 15 : 255);
    std::shared_ptr<Dense> inputs =
        Dense::create(TensorType::uint8, Shape{2, kind.side, kind.side, 3}, Dense::Layout::RowMajor);
    for (uint64_t i = 0; i < inputs->size(); ++i) inputs->data<uint8_t>()[i] = static_cast<uint8_t>(pixel(gen));
    const std::string expected = bytes_of(*unpooled->forward(inputs));
    EXPECT_NE(expected, std::string(expected.size(), '\0'));
    for (const int pool_type : {3, -1}) {
      SCOPED_TRACE(pool_type);
      std::unique_ptr<Model> model;
      ASSERT_NO_THROW(model = model_of(kind, kind.side, pool_type, kind.keeps));
      EXPECT_EQ(model->get_layer("conv")->output_dimensions(),
                unpooled->get_layer("conv")->output_dimensions());
      EXPECT_EQ(bytes_of(*model->forward(inputs)), expected);
      const std::vector<uint8_t> buffer = model->to_buffer();
      std::unique_ptr<Model> read;
      ASSERT_NO_THROW(read = Model::from_buffer(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
      EXPECT_EQ(read->get_layer("conv")->params()->get("pool_type"), pool_type);
      EXPECT_EQ(bytes_of(*read->forward(inputs)), expected);
    }
  }
}

TEST(UnknownPoolType, RefusedWhereThePoolingWouldChangeTheSize) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(static_cast<int>(kind.type));
    // The known kinds pool to the size they declare.
    const Params max_pooling = kind.shrinks.empty()
                                   ? Params{{"pooling_width", 2}, {"pooling_height", 2}, {"pooling_stride_x", 2},
                                            {"pooling_stride_y", 2}}
                                   : kind.shrinks;
    EXPECT_NO_THROW(model_of(kind, 8, 1, max_pooling));
    for (const int pool_type : {3, 9, -1}) {
      expect_error<std::invalid_argument>(
          [&] { model_of(kind, 8, pool_type, kind.shrinks); },
          "Parameter pool_type must be 0 (PoolType.NoPooling), 1 (PoolType.Max) or 2 (PoolType.Average) for a "
          "pooling that changes the output size, got " +
              std::to_string(pool_type) + ".");
    }
  }
}

}  // namespace
}  // namespace lumeq
