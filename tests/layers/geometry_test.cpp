#include <gtest/gtest.h>

#include "layer_test_util.h"
#include "model/model.h"

namespace lumeq {
namespace {

using testing_util::expect_error;
using testing_util::make;
using testing_util::Params;
using testing_util::valid_params;

struct PatchRow {
  Padding padding;
  uint32_t width;
  int kernel;
  int stride;
  int output;
  int before;
  int after;
  int used_stride;
};

// The patches of a square window over a square input are the row's on both
// axes.
void expect_square_patches(const PatchRow& row) {
  SCOPED_TRACE(::testing::Message() << "padding " << static_cast<int>(row.padding) << " width " << row.width
                                    << " kernel " << row.kernel << " stride " << row.stride);
  const ImagePatches p(row.kernel, row.kernel, row.stride, row.stride, row.padding, Shape{row.width, row.width, 1});
  EXPECT_EQ(p.output_width, row.output);
  EXPECT_EQ(p.output_height, row.output);
  EXPECT_EQ(p.pad_left, row.before);
  EXPECT_EQ(p.pad_top, row.before);
  EXPECT_EQ(p.pad_right, row.after);
  EXPECT_EQ(p.pad_bottom, row.after);
  EXPECT_EQ(p.stride_x, row.used_stride);
  if (row.padding != Padding::Valid) {
    // The windows cover the padded input exactly or with room to spare.
    EXPECT_GE(int64_t{row.before} + row.width + row.after,
              int64_t{row.used_stride} * (row.output - 1) + row.kernel);
  }
}

TEST(ImagePatches, OutputAndPads) {
  const PatchRow rows[] = {
      {Padding::Same, 7, 3, 2, 4, 1, 1, 2},
      {Padding::Same, 8, 3, 2, 4, 0, 1, 2},
      {Padding::Same, 8, 1, 1, 8, 0, 0, 1},
      {Padding::Valid, 8, 3, 2, 3, 0, 0, 2},
      {Padding::Valid, 9, 3, 0, 3, 0, 0, 3},   // stride 0 steps by the window
      {Padding::Valid, 9, 3, -1, 3, 0, 0, 3},
      // Exact integer rounding above 2^24.
      {Padding::Same, (1u << 24) + 1, 1, 1, (1 << 24) + 1, 0, 0, 1},
      {Padding::Valid, (1u << 25) + 1, 1, 2, (1 << 24) + 1, 0, 0, 2},
  };
  for (const PatchRow& row : rows) {
    expect_square_patches(row);
  }
}

// SameUpper pads (window - 1) / 2 before, and after the same less one for an
// even size, unless the windows at the stride reach further: then as far as
// the last window reaches. Worked by hand: the windows start at stride x i -
// before, so the last one ends at stride x (output - 1) - before + window - 1,
// which the padded image (up to size - 1 + after) must hold.
TEST(ImagePatches, SameUpperPadsAfterAsDescribedUnlessTheWindowsReachFurther) {
  constexpr Padding kUpper = Padding::SameUpper;
  const PatchRow rows[] = {
      // The windows end inside the described padding, which stays.
      {kUpper, 9, 3, 3, 3, 1, 1, 3},   // last window 5-7
      {kUpper, 15, 3, 3, 5, 1, 1, 3},  // last window 11-13
      {kUpper, 9, 5, 3, 3, 2, 2, 3},   // last window 4-8
      {kUpper, 6, 3, 3, 2, 1, 0, 3},   // last window 2-4
      {kUpper, 12, 7, 4, 3, 3, 2, 4},  // last window 5-11
      {kUpper, 8, 3, 2, 4, 1, 0, 2},   // last window 5-7
      {kUpper, 7, 3, 2, 4, 1, 1, 2},   // last window 5-7
      {kUpper, 9, 7, 4, 3, 3, 3, 4},   // last window 5-11
      // A window of 1 or 2 on an even size is described with -1 after: the
      // last column is read by no window at these strides.
      {kUpper, 8, 1, 2, 4, 0, -1, 2},  // last window 6
      {kUpper, 6, 1, 3, 2, 0, -1, 3},  // last window 3
      {kUpper, 6, 2, 3, 2, 0, -1, 3},  // last window 3-4
      // The windows reach past the described padding: after grows to their
      // end.
      {kUpper, 8, 3, 1, 8, 1, 1, 1},   // described 0; last window 6-8
      {kUpper, 8, 2, 1, 8, 0, 1, 1},   // described -1; last window 7-8
      {kUpper, 8, 2, 2, 4, 0, 0, 2},   // described -1; last window 6-7 reads the last column
      {kUpper, 7, 2, 2, 4, 0, 1, 2},   // described 0; last window 6-7
      {kUpper, 8, 4, 2, 4, 1, 1, 2},   // described 0; last window 5-8
      {kUpper, 10, 3, 3, 4, 1, 1, 3},  // described 0; last window 8-10
      {kUpper, 10, 4, 3, 4, 1, 2, 3},  // described 0; last window 8-11
      {kUpper, 4, 1, 3, 2, 0, 0, 3},   // described -1; last window 3, the last column
  };
  for (const PatchRow& row : rows) {
    expect_square_patches(row);
  }
  // Over sizes 1-40, windows 1-7 and strides 1-4: the padding after is the
  // described one wherever the last window ends within it, and otherwise
  // ends exactly where the last window does.
  for (uint32_t size = 1; size <= 40; ++size) {
    for (int window = 1; window <= 7; ++window) {
      for (int stride = 1; stride <= 4; ++stride) {
        const ImagePatches p(window, window, stride, stride, Padding::SameUpper, Shape{size, size, 1});
        const int described = (window - 1) / 2 - (size % 2 == 0 ? 1 : 0);
        const int64_t last_end = int64_t{stride} * (p.output_width - 1) - p.pad_left + window - 1;
        const int64_t described_end = int64_t{size} - 1 + described;
        ASSERT_EQ(p.pad_left, (window - 1) / 2);
        ASSERT_EQ(p.pad_right, last_end <= described_end ? described : last_end - (size - 1))
            << size << " " << window << " " << stride;
      }
    }
  }
}

// SameUpper convolutions followed by 2x2 max pooling at stride 2 run on the
// CPU: an 8x8 input gives 4x4 outputs.
TEST(ImagePatches, SameUpperLayersWithEvenPoolingRun) {
  struct Row {
    LayerType type;
    Params change;
  };
  const Row rows[] = {
      {LayerType::Conv2D, {{"padding", 2}, {"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}}},
      {LayerType::InputConv2D,
       {{"input_x", 8}, {"input_y", 8}, {"padding", 2}, {"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}}},
      {LayerType::InputConvolutional,
       {{"input_width", 8}, {"input_height", 8}, {"padding", 2}, {"pool_type", 1}, {"pooling_width", 2},
        {"pooling_height", 2}, {"pooling_stride_x", 2}, {"pooling_stride_y", 2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.type));
    Params params = valid_params(row.type);
    for (const auto& e : row.change) params[e.first] = e.second;
    auto model = Model::create();
    if (row.type == LayerType::Conv2D) {
      model->add(make(LayerType::InputData, {{"input_bits", 8}, {"input_width", 8}, {"input_height", 8},
                                             {"input_channels", 3}, {"input_signed", 0}},
                      "in"),
                 {});
    }
    model->add(make(row.type, params, "conv"), {});
    const auto pool = dynamic_cast<const HasPoolParams&>(*model->get_layer("conv")).pool_calculated_params();
    EXPECT_EQ(pool.pad_bottom, 0);
    EXPECT_EQ(pool.pad_right, 0);
    std::shared_ptr<Dense> inputs = Dense::create(TensorType::uint8, Shape{2, 8, 8, 3}, Dense::Layout::RowMajor);
    std::shared_ptr<Dense> outputs;
    ASSERT_NO_THROW(outputs = model->forward(inputs, 0));
    EXPECT_EQ(outputs->dimensions()[1], 4u);
    EXPECT_EQ(outputs->dimensions()[2], 4u);
  }
}

TEST(ImagePatches, Refusals) {
  expect_error<std::runtime_error>([] { ImagePatches(3, 3, 1, 1, Padding::Valid, Shape{2, 8, 1}); },
                                   "Computed output size would not be strictly positive.");
  expect_error<std::runtime_error>([] { ImagePatches(3, 3, 1, 1, static_cast<Padding>(3), Shape{8, 8, 1}); },
                                   "Unsupported mode.");
  // A window of 0 with a stride of 0 would divide by zero.
  expect_error<std::invalid_argument>([] { ImagePatches(0, 0, 0, 0, Padding::Same, Shape{8, 8, 1}); },
                                      "Window strides must be strictly positive.");
}

TEST(ConvolutionalCalculatedParams, FromParameters) {
  const Shape input{8, 9, 1};
  const auto valid = LayerParams::create(
      LayerType::Convolutional, {{"kernel_width", 3}, {"kernel_height", 3}, {"stride_x", 2}, {"stride_y", 2}, {"padding", 0}});
  const ConvolutionalCalculatedParams conv(*valid, input);
  EXPECT_EQ(conv.output_width, 3u);
  EXPECT_EQ(conv.output_height, 4u);
  EXPECT_EQ(conv.input_width, 7u);  // the last column is not reached
  EXPECT_EQ(conv.input_height, 9u);

  // kernel_size and kernel_stride take precedence; no padding key means Same.
  const auto both = LayerParams::create(LayerType::Conv2D, {{"kernel_size", 1},
                                                            {"kernel_width", 5},
                                                            {"kernel_height", 5},
                                                            {"kernel_stride", 1},
                                                            {"stride_x", 3},
                                                            {"stride_y", 3}});
  const ConvolutionalCalculatedParams same(*both, input);
  EXPECT_EQ(same.output_width, 8u);
  EXPECT_EQ(same.output_height, 9u);
  EXPECT_EQ(same.pad_left + same.pad_right + same.pad_top + same.pad_bottom, 0);

  // Without strides the kernel is the stride, also for the covered extent.
  const auto no_stride =
      LayerParams::create(LayerType::Convolutional, {{"kernel_width", 3}, {"kernel_height", 3}, {"padding", 0}});
  const ConvolutionalCalculatedParams steps(*no_stride, Shape{10, 10, 1});
  EXPECT_EQ(steps.output_width, 3u);
  EXPECT_EQ(steps.input_width, 9u);

  const auto missing = LayerParams::create(LayerType::Conv2D, {{"kernel_width", 3}});
  expect_error<std::invalid_argument>([&] { ConvolutionalCalculatedParams(*missing, input); },
                                      "Key kernel_height not found");
}

TEST(PoolingCalculatedParams, WindowsAndGlobalPooling) {
  const auto global = LayerParams::create(LayerType::Conv2D, {{"pool_size", -1}, {"pool_stride", -1}});
  for (Padding padding : {Padding::Valid, Padding::Same}) {
    const PoolingCalculatedParams p(13, 5, 8, padding, *global);
    EXPECT_TRUE(p.is_global);
    EXPECT_EQ(p.output_width, 1u);
    EXPECT_EQ(p.output_height, 1u);
    EXPECT_EQ(p.stride_x, 1);
    EXPECT_EQ(p.pad_right, 0);
  }
  const auto window = LayerParams::create(
      LayerType::Convolutional,
      {{"pooling_width", 2}, {"pooling_height", 2}, {"pooling_stride_x", -1}, {"pooling_stride_y", -1}});
  const PoolingCalculatedParams p(7, 7, 4, Padding::Same, *window);
  EXPECT_FALSE(p.is_global);
  EXPECT_EQ(p.stride_x, 2);
  EXPECT_EQ(p.stride_y, 2);
  EXPECT_EQ(p.output_width, 4u);
  EXPECT_EQ(p.output_height, 4u);
  EXPECT_EQ(p.pad_left, 0);
  EXPECT_EQ(p.pad_right, 1);
  EXPECT_EQ(p.pad_bottom, 1);

  // pool_size wins over the pair; values are taken on 8 bits (256 is 0: global).
  const auto size = LayerParams::create(
      LayerType::Conv2D, {{"pool_size", 256}, {"pool_stride", 2}, {"pooling_width", 2}, {"pooling_height", 2}});
  EXPECT_TRUE(PoolingCalculatedParams(8, 8, 1, Padding::Same, *size).is_global);

  expect_error<std::runtime_error>([&] { PoolingCalculatedParams(0, 7, 4, Padding::Same, *window); },
                                   "Cannot have a shape with a dimension set to 0");
}

TEST(ConvTransposeGeometry, DoublesTheInput) {
  struct Row {
    int kernel;
    int before;
    int after;
  };
  for (const Row& row : {Row{3, 0, 1}, Row{2, 0, 0}, Row{1, 0, 0}, Row{4, 1, 1}}) {
    const auto conv = convolutions::get_conv_transpose_calculated_params(row.kernel, 2, Shape{4, 5, 1});
    EXPECT_EQ(conv.output_width, 8u);
    EXPECT_EQ(conv.output_height, 10u);
    EXPECT_EQ(conv.pad_left, row.before);
    EXPECT_EQ(conv.pad_top, row.before);
    EXPECT_EQ(conv.pad_right, row.after);
    EXPECT_EQ(conv.pad_bottom, row.after);
    EXPECT_EQ(conv.input_width, 4u);
    EXPECT_EQ(conv.input_height, 5u);
  }
}

}  // namespace
}  // namespace lumeq
