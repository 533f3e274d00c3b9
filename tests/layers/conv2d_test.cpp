/*
 * Checks the convolution layer kinds (Conv2D, InputConv2D, DepthwiseConv2D and the two transposed
 * kinds) against their parameter rules and built geometry, using the layer_test_util helpers. Each
 * refusal table starts from valid_params for the type and applies one row's changes.
 * expect_refusals then compares the outcome with the row's message, and an empty message marks
 * parameters that must be accepted. Rows that change several keys show which check runs first. The
 * build tests link a layer to input_data of a given size and check the output shape, the MAC
 * count, the variables with their tensor types and shapes, and the errors of unbuilt or wrongly
 * linked layers.
 */
#include <gtest/gtest.h>

#include "layer_test_util.h"

namespace lumeq {
namespace {

using namespace testing_util;

// Short local names for the pooling refusal messages shared with the other layer tests.
constexpr const char* kIncoherent = kIncoherentPooling;
constexpr const char* kPoolStride = kPoolStrideAboveSize;

// The bit-width refusals shared by the second-generation classes.
const std::vector<Refusal> kBitRows = {
    {{{"output_bits", 0}, {"buffer_bits", 0}}, "The output_bits parameter must be between 1 and 32."},
    {{{"output_bits", 33}}, "The output_bits parameter must be between 1 and 32."},
    {{{"output_bits", 1}, {"buffer_bits", 32}}, ""},
    {{{"buffer_bits", 33}}, "The buffer_bits parameter must be between 1 and 32."},
    {{{"post_op_buffer_bits", 0}}, "The post_op_buffer_bits parameter must be between 1 and 32."},
    {{{"post_op_buffer_bits", 32}}, ""},
};

TEST(Conv2D, ParameterChecksInOrder) {
  // Order matters here. With filters 0 and an unknown key, the filters refusal wins over the
  // key-set check. Kernel size 4 with stride 3 reports the odd-size rule before the stride rule.
  // With stride 2, kernel 5 is refused while kernel 1 passes. With pool_type 0 the pool size and
  // stride are not checked at all, and pool_type 2 accepts -1 for both. The 8-bit window range
  // also applies under pool_type 2, where 300 is refused. In the last two rows a key is dropped:
  // without filters the lookup fails, and without activation the full expected and received key
  // lists are reported.
  std::vector<Refusal> rows = {
      {{{"filters", 0}, {"unknown", 1}}, "The filters parameter must be strictly positive."},
      {{{"filters", -1}}, "The filters parameter must be strictly positive."},
      {{{"kernel_size", 4}, {"kernel_stride", 3}}, "Kernel size must be odd."},
      {{{"kernel_stride", 0}}, "Kernel stride must be equal to 1 or 2."},
      {{{"kernel_stride", 3}}, "Kernel stride must be equal to 1 or 2."},
      {{{"kernel_size", 5}, {"kernel_stride", 2}}, "Stride 2 is only supported with kernel size 1 or 3."},
      {{{"kernel_size", 1}, {"kernel_stride", 2}}, ""},
      {{{"kernel_size", 5}, {"kernel_stride", 1}}, ""},
      {{{"pool_type", 0}, {"pool_size", 0}, {"pool_stride", 7}}, ""},
      {{{"pool_type", 2}, {"pool_size", -1}, {"pool_stride", -1}}, ""},
      {{{"pool_type", 1}, {"pool_size", 0}}, kIncoherent},
      {{{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 3}}, kPoolStride},
      {{{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}}, ""},
      // The pooling geometry holds the window on 8 bits.
      {{{"pool_type", 1}, {"pool_size", 256}, {"pool_stride", 2}}, "Parameter pool_size must be between -128 and 127."},
      {{{"pool_type", 2}, {"pool_size", 300}, {"pool_stride", -1}}, "Parameter pool_size must be between -128 and 127."},
      {{{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", -200}},
       "Parameter pool_stride must be between -128 and 127."},
      {{}, "Key filters not found", false, {"filters"}},
      {{}, "Expected keys : {activation, buffer_bits, filters, kernel_size, kernel_stride, output_bits, padding, "
           "pool_size, pool_stride, pool_type, post_op_buffer_bits, weights_bits, } received {buffer_bits, filters, "
           "kernel_size, kernel_stride, output_bits, padding, pool_size, pool_stride, pool_type, "
           "post_op_buffer_bits, weights_bits, }",
       true, {"activation"}},
  };
  // kBitRows adds the shared bit-width rows. Both 1 and 32 are accepted, so the bounds are
  // inclusive. When output_bits and buffer_bits are both 0, the output_bits refusal comes first.
  rows.insert(rows.end(), kBitRows.begin(), kBitRows.end());
  expect_refusals(LayerType::Conv2D, valid_params(LayerType::Conv2D), rows);
}

TEST(Conv2D, DefaultsInsertedIntoTheLayersParameters) {
  const auto layer = make(LayerType::Conv2D, valid_params(LayerType::Conv2D));
  // make alone writes these values into the layer's own parameters.
  EXPECT_EQ(layer->params()->get("post_op_buffer_bits"), 32);
  EXPECT_EQ(layer->params()->get("weights_bits"), 8);
}

TEST(Conv2D, BuildShapesMacsAndVariables) {
  struct Row {
    Params change;
    Shape output;
    uint64_t macs;
    TensorType weights;
  };
  // A 3x3 kernel over a 32x32x3 input gives a 30x30 output. Each of the 30*30*8 outputs takes
  // 3*3*3 products, so 194400 MACs.
  const uint64_t plain = 30ull * 30 * 3 * 8 * 3 * 3;
  // Global average pooling (pool_type 2) reduces the output to 1x1 and adds one MAC per filter, 8
  // in all. pool_type 1 with window 2 and stride 2 halves 30 to 15 without adding MACs. Both 4 and
  // 1 weight bits store the weights as int4.
  const Row rows[] = {
      {{}, Shape{30, 30, 8}, plain, TensorType::int8},
      {{{"pool_type", 2}, {"weights_bits", 4}}, Shape{1, 1, 8}, plain + 8, TensorType::int4},
      {{{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}, {"weights_bits", 1}}, Shape{15, 15, 8}, plain,
       TensorType::int4},
  };
  for (const Row& row : rows) {
    Params params = valid_params(LayerType::Conv2D);
    for (const auto& e : row.change) params[e.first] = e.second;
    const auto layer = link(make(LayerType::Conv2D, params), {input_data(32, 32, 3)});
    EXPECT_EQ(layer->output_dimensions(), row.output);
    EXPECT_EQ(layer->get_macs(), row.macs);
    // Weights have shape kernel, kernel, input channels, filters, and input_shift has one entry
    // per input channel.
    expect_variables(*layer, channel_variables(8, true, {{"weights", row.weights, Shape{3, 3, 3, 8}},
                                                         {"input_shift", TensorType::uint8, Shape{3}}}));
    EXPECT_EQ(first_value<uint8_t>(*layer, "output_scales"), 1);
    EXPECT_TRUE(layer->output_signed());
  }
  const auto conv = make(LayerType::Conv2D, valid_params(LayerType::Conv2D), "c");
  // Asking for the convolution geometry before build is refused, and so is a build with two
  // inbound layers.
  expect_error<std::runtime_error>([&] { dynamic_cast<const HasConvParams&>(*conv).conv_calculated_params(); },
                                   "The layer c is not built.");
  expect_error<std::invalid_argument>([&] { conv->build({input_data(4, 4, 1), input_data(4, 4, 1)}); },
                                      "c must have exactly 1 inbound layer");
}

TEST(InputConv2D, ParameterChecksInOrder) {
  // InputConv2D checks its own input geometry first, width before height, and gives a different
  // message for 0 than for a negative value. Unlike Conv2D, it accepts an even kernel of 4 with
  // stride 2, as well as 3 weight bits. It refuses padding 3 and global average pooling. A
  // pool_size of 256 gets no range refusal here; it gets the incoherent refusal, as a size of 0
  // would.
  std::vector<Refusal> rows = {
      {{{"input_x", 0}, {"input_y", 0}}, "Parameter input_width cannot be 0."},
      {{{"input_y", 0}}, "Parameter input_height cannot be 0."},
      {{{"input_x", -3}}, "Parameter input_width must be strictly positive."},
      {{{"input_channels", 0}}, "Parameter input_channels cannot be 0."},
      {{{"input_channels", 2}}, "InputConv2D input must have 1 or 3 channels."},
      {{{"input_channels", 4}}, "InputConv2D input must have 1 or 3 channels."},
      {{{"kernel_size", 0}}, "Parameter kernel_size cannot be 0."},
      {{{"filters", -2}}, "The filters parameter must be strictly positive."},
      {{{"kernel_stride", 0}, {"padding", 0}}, "kernel_stride must be strictly positive."},
      {{{"kernel_stride", 2}, {"kernel_size", 4}}, ""},
      {{{"padding", 3}}, "Unsupported mode.", true},
      {{{"pool_type", 2}}, "InputConv2D can't perform a Global Average Pooling."},
      {{{"pool_type", 1}, {"pool_size", 256}, {"pool_stride", 1}}, kIncoherent},  // low byte 0
      {{{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 3}}, kPoolStride},
      {{{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}, {"weights_bits", 3}}, ""},
      {{{"extra", 1}}, "Expected keys : {activation, buffer_bits, filters, input_channels, input_x, input_y, "
                       "kernel_size, kernel_stride, output_bits, padding, pool_size, pool_stride, pool_type, "
                       "post_op_buffer_bits, weights_bits, } received {activation, buffer_bits, extra, filters, "
                       "input_channels, input_x, input_y, kernel_size, kernel_stride, output_bits, padding, "
                       "pool_size, pool_stride, pool_type, post_op_buffer_bits, weights_bits, }",
       true},
  };
  rows.insert(rows.end(), kBitRows.begin(), kBitRows.end());
  expect_refusals(LayerType::InputConv2D, valid_params(LayerType::InputConv2D), rows);
}

TEST(InputConv2D, ComputedAtConstruction) {
  Params params = valid_params(LayerType::InputConv2D);
  // Unlike Conv2D, weights_bits 4 still yields int8 weights for this layer.
  params["weights_bits"] = 4;
  params["activation"] = 2;
  const auto layer = make(LayerType::InputConv2D, params);
  // Shapes, MACs and pooling geometry are known without build, from input_x, input_y and
  // input_channels. The output is 32*32 by 16 filters, each taking 3*3*3 products, so 442368 MACs.
  EXPECT_EQ(layer->input_dimensions(), std::vector<Shape>{(Shape{32, 32, 3})});
  EXPECT_EQ(layer->output_dimensions(), (Shape{32, 32, 16}));
  EXPECT_EQ(layer->get_macs(), 32ull * 32 * 3 * 3 * 3 * 16);
  EXPECT_EQ(layer->input_bits(), 8);
  EXPECT_NO_THROW(dynamic_cast<const HasPoolParams&>(*layer).pool_calculated_params());
  expect_variables(*layer, {{"weights", TensorType::int8, Shape{3, 3, 3, 16}},
                            {"padding_value", TensorType::uint8, Shape{3}},
                            {"bias", TensorType::int8, Shape{16}},
                            {"bias_shift", TensorType::uint8, Shape{16}},
                            {"activation_scales", TensorType::uint8, Shape{16}},
                            {"activation_shift", TensorType::int8, Shape{16}},
                            {"lut_values", TensorType::int32, Shape{2048}},
                            {"output_scales", TensorType::uint8, Shape{16}},
                            {"output_shift", TensorType::int8, Shape{16}}});

  // A Quantizer stands as the preceding layer. Only one with 8 output bits and output_signed 0 is
  // accepted.
  auto quantizer = [](int bits, int is_signed) {
    return link(make(LayerType::Quantizer, {{"output_bits", bits}, {"input_width", 32}, {"input_height", 32},
                                            {"input_channels", 3}, {"output_signed", is_signed},
                                            {"channels_first", 0}}),
                {});
  };
  EXPECT_NO_THROW(layer->build({quantizer(8, 0)}));
  for (const auto& wrong : {quantizer(4, 0), quantizer(8, 1)}) {
    expect_error<std::runtime_error>([&] { layer->build({wrong}); },
                                     "The layer preceding InputConv2D must output unsigned 8-bit values.");
  }
}

TEST(DepthwiseConv2D, ParameterChecksInOrder) {
  // Unlike Conv2D, depthwise allows stride 2 only with kernel 3, so kernel 1 with stride 2 is
  // refused. Even kernels are refused. pool_type 2 ignores a zero size with stride 5. filters is
  // not one of its keys, and the output keeps the input's channel count.
  const std::vector<Refusal> rows = {
      {{{"kernel_size", 3}, {"kernel_stride", 2}}, ""},
      {{{"kernel_size", 1}, {"kernel_stride", 2}}, "Stride 2 is only supported with kernel size 3."},
      {{{"kernel_size", 5}, {"kernel_stride", 1}}, ""},
      {{{"kernel_size", 2}}, "Kernel size must be odd."},
      {{{"pool_type", 1}, {"pool_size", -1}}, kIncoherent},
      {{{"pool_type", 2}, {"pool_size", 0}, {"pool_stride", 5}}, ""},
      {{{"pool_type", 1}, {"pool_size", 1000}, {"pool_stride", 1}}, "Parameter pool_size must be between -128 and 127."},
      // The sibling classes' bit-width ranges.
      {{{"output_bits", 0}}, "The output_bits parameter must be between 1 and 32."},
      {{{"buffer_bits", 40}}, "The buffer_bits parameter must be between 1 and 32."},
      {{{"post_op_buffer_bits", -1}}, "The post_op_buffer_bits parameter must be between 1 and 32."},
      {{{"filters", 8}}, "Expected keys : {activation, buffer_bits, kernel_size, kernel_stride, output_bits, padding, "
                         "pool_size, pool_stride, pool_type, post_op_buffer_bits, weights_bits, } received "
                         "{activation, buffer_bits, filters, kernel_size, kernel_stride, output_bits, padding, "
                         "pool_size, pool_stride, pool_type, post_op_buffer_bits, weights_bits, }",
       true},
  };
  expect_refusals(LayerType::DepthwiseConv2D, valid_params(LayerType::DepthwiseConv2D), rows);
}

TEST(DepthwiseConv2D, BuildShapesMacsAndVariables) {
  for (int pool_type : {0, 2}) {
    Params params = valid_params(LayerType::DepthwiseConv2D);
    params["pool_type"] = pool_type;
    params["activation"] = 0;
    params["weights_bits"] = 2;
    // A 16x16x32 input keeps its size and channels. Each of the 16*16*32 outputs takes 3*3
    // products, 73728 MACs, plus 32 for global pooling, one per channel. Two weight bits are
    // stored as int4 with shape 3, 3, 32, 1.
    const auto layer = link(make(LayerType::DepthwiseConv2D, params), {input_data(16, 16, 32)});
    EXPECT_TRUE(layer->is_depthwise());
    EXPECT_EQ(layer->output_dimensions(), (pool_type ? Shape{1, 1, 32} : Shape{16, 16, 32}));
    EXPECT_EQ(layer->get_macs(), 16ull * 16 * 32 * 3 * 3 + (pool_type ? 32 : 0));
    expect_variables(*layer, channel_variables(32, false, {{"weights", TensorType::int4, Shape{3, 3, 32, 1}},
                                                           {"input_shift", TensorType::uint8, Shape{32}}}));
  }
}

// Average pooling of the second generation sums over the whole convolution
// output on the CPU and on the NPs alike, so the declared output is 1x1
// whatever window and stride are named; a window larger than a Valid output
// is no reason to refuse the layer.
TEST(SecondGenerationAveragePooling, DeclaresOneByOneWhateverTheWindow) {
  struct Row {
    int pool_size, pool_stride, padding;
  };
  for (LayerType type : {LayerType::Conv2D, LayerType::DepthwiseConv2D}) {
    // Windows of -1, 3, 2 and 9, under either padding value, all give the same global 1x1 pool.
    // The 9-wide window is larger than the 4x4 output of the 1x1 kernel and is still accepted.
    for (const Row& row : {Row{-1, -1, 1}, Row{3, 1, 1}, Row{2, 2, 0}, Row{9, -1, 0}}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(type) << " window " << row.pool_size);
      Params params = valid_params(type);
      params["kernel_size"] = 1;
      params["pool_type"] = 2;
      params["pool_size"] = row.pool_size;
      params["pool_stride"] = row.pool_stride;
      params["padding"] = row.padding;
      const auto layer = link(make(type, params), {input_data(4, 4, 8)});
      EXPECT_EQ(layer->output_dimensions(), (Shape{1, 1, 8}));  // 8 filters, or 8 input channels
      const PoolingCalculatedParams& pool = dynamic_cast<const HasPoolParams&>(*layer).pool_calculated_params();
      EXPECT_TRUE(pool.is_global);
      EXPECT_EQ(pool.output_width, 1u);
      EXPECT_EQ(pool.output_height, 1u);
    }
  }
}

TEST(Conv2DTranspose, ParameterChecksInOrder) {
  // These messages lack the final period. kernel_size 0 and weights_bits 4 pass the checks, with
  // the zero kernel failing only at build. padding is not one of the keys. The depthwise
  // transposed kind refuses both filters and kernel_stride as unknown keys.
  std::vector<Refusal> rows = {
      {{{"filters", 0}}, "The filters parameter must be strictly positive"},
      {{{"filters", -3}}, "The filters parameter must be strictly positive"},
      {{{"kernel_size", 0}}, ""},
      {{{"weights_bits", 4}}, ""},
      {{{"padding", 1}}, "Expected keys : {activation, buffer_bits, filters, kernel_size, output_bits, "
                         "post_op_buffer_bits, weights_bits, } received {activation, buffer_bits, filters, "
                         "kernel_size, output_bits, padding, post_op_buffer_bits, weights_bits, }",
       true},
  };
  rows.insert(rows.end(), kBitRows.begin(), kBitRows.end());
  expect_refusals(LayerType::Conv2DTranspose, valid_params(LayerType::Conv2DTranspose), rows);
  expect_refusals(LayerType::DepthwiseConv2DTranspose, valid_params(LayerType::DepthwiseConv2DTranspose),
                  {{{{"filters", 4}}, "Expected keys : {activation, buffer_bits, kernel_size, output_bits, "
                                      "post_op_buffer_bits, weights_bits, } received {activation, buffer_bits, "
                                      "filters, kernel_size, output_bits, post_op_buffer_bits, weights_bits, }",
                    true},
                   {{{"kernel_stride", 2}}, "Expected keys : {activation, buffer_bits, kernel_size, output_bits, "
                                            "post_op_buffer_bits, weights_bits, } received {activation, "
                                            "buffer_bits, kernel_size, kernel_stride, output_bits, "
                                            "post_op_buffer_bits, weights_bits, }",
                    true}});
}

TEST(Conv2DTranspose, BuildShapesMacsAndVariables) {
  Params params = valid_params(LayerType::Conv2DTranspose);
  params["weights_bits"] = 4;
  const auto conv = link(make(LayerType::Conv2DTranspose, params), {input_data(8, 8, 16)});
  // The transposed convolution doubles 8x8 to 16x16 with 32 filters. Its MACs are 16*16 outputs by
  // 32 filters by 3*3*16 products, 1179648. It pads 0 on the left and 1 on the right, and it has
  // no pooling geometry.
  EXPECT_EQ(conv->output_dimensions(), (Shape{16, 16, 32}));
  EXPECT_EQ(conv->get_macs(), 16ull * 32 * 3 * 3 * 16 * 16);
  EXPECT_FALSE(conv->is_depthwise());
  const auto& geometry = dynamic_cast<const HasConvParams&>(*conv).conv_calculated_params();
  EXPECT_EQ(geometry.pad_left, 0);
  EXPECT_EQ(geometry.pad_right, 1);
  EXPECT_EQ(dynamic_cast<const HasPoolParams*>(conv.get()), nullptr);
  expect_variables(*conv, channel_variables(32, true, {{"weights", TensorType::int8, Shape{3, 3, 16, 32}},
                                                      {"input_shift", TensorType::uint8, Shape{16}}}));

  const auto depthwise =
      link(make(LayerType::DepthwiseConv2DTranspose, valid_params(LayerType::DepthwiseConv2DTranspose)),
           {input_data(8, 8, 16)});
  EXPECT_TRUE(depthwise->is_depthwise());
  // The depthwise transposed kind keeps 16 channels with a 4x4 kernel. Its MACs are 16*16*16
  // outputs by 4*4 products, 65536, and it pads 1 on top and bottom.
  EXPECT_EQ(depthwise->output_dimensions(), (Shape{16, 16, 16}));
  EXPECT_EQ(depthwise->get_macs(), 16ull * 16 * 16 * 4 * 4);
  const auto& dg = dynamic_cast<const HasConvParams&>(*depthwise).conv_calculated_params();
  EXPECT_EQ(dg.pad_top, 1);
  EXPECT_EQ(dg.pad_bottom, 1);
  EXPECT_EQ(depthwise->variables().get("weights")->dimensions(), (Shape{4, 4, 16, 1}));
  EXPECT_EQ(depthwise->variables().get("bias")->dimensions(), (Shape{16}));

  Params zero = valid_params(LayerType::Conv2DTranspose);
  zero["kernel_size"] = 0;
  const auto empty_kernel = make(LayerType::Conv2DTranspose, zero, "t");
  // A zero kernel passes the parameter checks, but its build fails on a shape with a zero
  // dimension. A layer that was never built has no geometry to give.
  expect_error<std::runtime_error>([&] { empty_kernel->build({input_data(4, 4, 2)}); },
                                   "Cannot have a shape with a dimension set to 0");
  expect_error<std::runtime_error>([&] { dynamic_cast<const HasConvParams&>(*make(LayerType::Conv2DTranspose, zero, "u")).conv_calculated_params(); },
                                   "The layer u is not built.");
}

}  // namespace
}  // namespace lumeq
