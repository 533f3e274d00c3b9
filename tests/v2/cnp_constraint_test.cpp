/*
 * Table-driven tests of the v2 CNP checks for Conv2D, DepthwiseConv2D, Conv2DTranspose and
 * DepthwiseConv2DTranspose. Each Case builds an InputData layer "I" feeding a layer "L", starts
 * from v2_constraints, optionally edits those limits, runs the check for L's type, and compares
 * the failed flag, the message and the layer name. When several rules fail, their messages appear
 * joined in the order the check produces them.
 */
#include "v2/cnp_constraint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mapping/layer_graph.h"

namespace lumeq {
namespace v2 {
namespace {

using testing::Graph;
using testing::Params;

// The limits of the standard v2 mesh.
HardwareConstraints v2_constraints() {
  HardwareConstraints c;
  c.cnp_weight_words = 4096;
  c.max_input_width = 4096;
  c.max_input_height = 4096;
  c.max_input_channels = 2048;
  c.max_filters = 2048;
  c.input_sram_single_buffer_words = 16384;
  // 256 shift entries, which the messages report as 768 bytes, 3 bytes an entry.
  c.input_shift_words = 256;
  return c;
}

// Width, height, channels and bit width of the InputData layer.
struct Input {
  uint32_t w, h, c;
  int bits;
};

// Keys in changes overwrite those in base, and new keys are added.
Params with(Params base, const Params& changes) {
  for (const auto& [key, value] : changes) base[key] = value;
  return base;
}

// Conv2D base: 3x3 kernel, same padding, stride 1, no pooling, 8 filters, 8-bit outputs with
// activation.
Params conv(const Params& changes) {
  return with({{"filters", 8},
               {"kernel_size", 3},
               {"kernel_stride", 1},
               {"padding", 1},
               {"pool_type", 0},
               {"pool_size", -1},
               {"pool_stride", -1},
               {"output_bits", 8},
               {"buffer_bits", 32},
               {"activation", 1}},
              changes);
}

// filters is removed unless the case sets it. The checks then take the filter count from the input
// channels: with max_filters 4, an 8-channel input is reported as 8 filters.
Params depthwise(const Params& changes) {
  Params p = conv(changes);
  if (!changes.count("filters")) p.erase("filters");
  return p;
}

// Transposed layers carry no stride, padding or pooling keys.
Params transposed(const Params& changes) {
  return with({{"filters", 8}, {"kernel_size", 3}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}},
              changes);
}

// filters is always removed, even when the changes set it.
Params depthwise_transposed(const Params& changes) {
  Params p = transposed(changes);
  p.erase("filters");
  return p;
}

using Check = std::function<MappingStatus(const HardwareConstraints&, const Layer&)>;

// limits edits a copy of the v2 constraints made for this one case.
struct Case {
  const char* what;
  LayerType type;
  Params params;
  Input input;
  std::string message;  // "Success." when the layer fits
  std::function<void(HardwareConstraints*)> limits = nullptr;
};

// Builds I -> L and runs the check of L's type.
MappingStatus run(const Case& c) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(c.input.w, c.input.h, c.input.c, c.input.bits), "I");
  auto layer = g.add(c.type, c.params, "L");
  HardwareConstraints limits = v2_constraints();
  if (c.limits) c.limits(&limits);
  switch (c.type) {
    case LayerType::Conv2D:
      return check_conv2d_constraints(limits, *layer);
    case LayerType::DepthwiseConv2D:
      return check_dwconv2d_constraints(limits, *layer);
    case LayerType::Conv2DTranspose:
      return check_conv2dtranspose_constraints(limits, *layer);
    default:
      return check_dwconv2dtranspose_constraints(limits, *layer);
  }
}

// A fitting case must have an empty layer name, and a failing one must name "L".
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const MappingStatus status = run(c);
    const bool fits = c.message == "Success.";
    EXPECT_EQ(status.failed, !fits) << c.what;
    EXPECT_EQ(status.message, c.message) << c.what;
    EXPECT_EQ(status.layer_name, fits ? "" : "L") << c.what;
  }
}

const Input k16x16x8{16, 16, 8, 8};

TEST(CnpConvolutionChecks, Conv2D) {
  // Shift entries follow the channels of a 1x1 kernel at 8 per entry: 2056 channels give 257
  // entries (771 bytes) and 2048 give 256. Global average pooling passes at 12x12 = 144 and fails
  // at 13x12 = 156. 12 * 24 - 1 = 287 single-buffer words is one short for the 12x12 case.
  expect_cases({
      {"fits", LayerType::Conv2D, conv({}), k16x16x8, "Success."},
      {"valid padding, stride and max pooling", LayerType::Conv2D,
       conv({{"padding", 0}, {"kernel_stride", 2}, {"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}}),
       k16x16x8, "Only padding 'Same' and 'SameUpper' are supported. The CNP cannot support both pooling and stride."},
      {"no activation, 4-bit outputs", LayerType::Conv2D, conv({{"activation", 0}, {"output_bits", 4}}), k16x16x8,
       "Without activation output bitwidth should be 8 or 28."},
      {"no activation, 28-bit outputs", LayerType::Conv2D, conv({{"activation", 0}, {"output_bits", 28}}),
       k16x16x8, "Success."},
      {"LUT with 4-bit outputs", LayerType::Conv2D, conv({{"activation", 2}, {"output_bits", 4}}), k16x16x8,
       "4-bit activation is not supported with LUT."},
      {"16-bit outputs with activation", LayerType::Conv2D, conv({{"output_bits", 16}}), k16x16x8,
       "With activation output bitwidth should be <= 8. With activation output bitwidth should be 4 or 8."},
      {"2-bit inputs", LayerType::Conv2D, conv({}), {16, 16, 8, 2},
       "Input bits should be >= weights bits. Input should be 4-bit or 8-bit."},
      {"input and filter limits", LayerType::Conv2D, conv({}), k16x16x8,
       "The maximum input width is 8 (got 16). The maximum input height is 15 (got 16). The maximum input channel "
       "value is 4 (got 8). The maximum number of filters is 7 (got 8).",
       [](HardwareConstraints* c) {
         // Each limit is below the 16x16x8 input or the 8 filters, so all four messages appear.
         c->max_input_width = 8;
         c->max_input_height = 15;
         c->max_input_channels = 4;
         c->max_filters = 7;
       }},
      {"input shifts of 257 entries", LayerType::Conv2D, conv({{"kernel_size", 1}}), {1, 1, 2056, 8},
       "Input shift exceeds memory. Maximum size is 768 bytes. (got 771 bytes).",
       [](HardwareConstraints* c) { c->max_input_channels = 4096; }},
      {"input shifts of 256 entries", LayerType::Conv2D, conv({{"kernel_size", 1}}), {1, 1, 2048, 8}, "Success."},
      {"SameUpper with stride 1 and 4-bit weights", LayerType::Conv2D, conv({{"padding", 2}, {"weights_bits", 4}}),
       k16x16x8, "With SameUpper padding only stride 2 is supported. With SameUpper padding only 8-bit weights are "
                 "supported."},
      {"SameUpper with 4-bit activations", LayerType::Conv2D,
       conv({{"padding", 2}, {"kernel_stride", 2}, {"output_bits", 4}}), k16x16x8,
       "With SameUpper padding only 8-bit activations are supported."},
      {"max pooling of 3", LayerType::Conv2D, conv({{"pool_type", 1}, {"pool_size", 3}, {"pool_stride", 3}}),
       k16x16x8, "Pooling size must be 1 or 2."},
      {"max pooling wider than the input", LayerType::Conv2D,
       conv({{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}}), {1, 16, 8, 8},
       "Pooling size cannot be greater than input dimensions."},
      {"max pooling with LUT", LayerType::Conv2D,
       conv({{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}, {"activation", 2}}), k16x16x8,
       "Max pooling is not supported with activation LUT."},
      {"global average pooling of 12 x 12", LayerType::Conv2D, conv({{"pool_type", 2}}), {12, 12, 8, 8},
       "Success."},
      {"global average pooling of 13 x 12", LayerType::Conv2D, conv({{"pool_type", 2}}), {13, 12, 8, 8},
       "When using Global Average Pooling, input dimensions width * height cannot exceed 144."},
      {"global average pooling of 2 x 65", LayerType::Conv2D, conv({{"pool_type", 2}}), {2, 65, 8, 8},
       "When using Global Average Pooling, input height cannot exceed 64."},
      {"global average pooling too large for one NP", LayerType::Conv2D, conv({{"pool_type", 2}}), {12, 12, 8, 8},
       "When using Global Average Pooling, spatial split is impossible.",
       [](HardwareConstraints* c) { c->input_sram_single_buffer_words = 12 * 24 - 1; }},
      {"average pooling that is not global", LayerType::Conv2D,
       conv({{"pool_type", 2}, {"pool_size", 2}, {"pool_stride", 2}}), {12, 12, 8, 8},
       "Global Average pooling must be global."},
      {"kernel 9, 4-bit weights, 8-bit potentials", LayerType::Conv2D,
       conv({{"kernel_size", 9}, {"weights_bits", 4}, {"activation", 0}}), k16x16x8,
       "Kernel size must be 1, 3, 5 or 7. 4-bit weights and 8-bit potential is not allowed."},
      {"filter too big", LayerType::Conv2D, conv({}), k16x16x8,
       "Filter size is too big to fit in a CNP: try decreasing the input channels or the bitwidth.",
       [](HardwareConstraints* c) { c->cnp_weight_words = 7; }},
  });
}

TEST(CnpConvolutionChecks, DepthwiseConv2D) {
  // Even a one-word weight memory fits, so the depthwise check has no filter-size rule.
  expect_cases({
      {"fits", LayerType::DepthwiseConv2D, depthwise({}), k16x16x8, "Success."},
      {"kernel 1", LayerType::DepthwiseConv2D, depthwise({{"kernel_size", 1}}), k16x16x8,
       "Kernel size must be 3, 5 or 7."},
      {"kernel 9", LayerType::DepthwiseConv2D, depthwise({{"kernel_size", 9}}), k16x16x8,
       "Kernel size must be 3, 5 or 7."},
      {"4-bit weights with 8-bit activations", LayerType::DepthwiseConv2D, depthwise({{"weights_bits", 4}}),
       k16x16x8, "4-bit weights and 8-bit activation is not allowed."},
      {"filters are the input channels", LayerType::DepthwiseConv2D, depthwise({}), k16x16x8,
       "The maximum number of filters is 4 (got 8).", [](HardwareConstraints* c) { c->max_filters = 4; }},
      {"no filter-size rule", LayerType::DepthwiseConv2D, depthwise({}), k16x16x8, "Success.",
       [](HardwareConstraints* c) { c->cnp_weight_words = 1; }},
  });
}

TEST(TransposedConvolutionChecks, Conv2DTranspose) {
  // Even with one weight word, none of these cases reports a filter-size message.
  const auto tiny_weight_memory = [](HardwareConstraints* c) { c->cnp_weight_words = 1; };
  // With the default limits, 341 and 342 channels mark where a 4x4 kernel stops fitting, and 682
  // and 683 mark the same for a 3x3 kernel.
  expect_cases({
      {"fits", LayerType::Conv2DTranspose, transposed({}), k16x16x8, "Success."},
      {"4-bit inputs and weights, kernel 5", LayerType::Conv2DTranspose,
       transposed({{"weights_bits", 4}, {"kernel_size", 5}}), {16, 16, 8, 4},
       "Input should be 8-bit. Weights should be 8-bit. Kernel size must be 3 or 4.", tiny_weight_memory},
      {"4-bit outputs with LUT", LayerType::Conv2DTranspose, transposed({{"activation", 2}, {"output_bits", 4}}),
       k16x16x8, "With activation output bitwidth should be 8. 4-bit activation is not supported with LUT.",
       tiny_weight_memory},
      {"kernel 4, 341 channels", LayerType::Conv2DTranspose, transposed({{"kernel_size", 4}}), {2, 2, 341, 8},
       "Success."},
      {"kernel 4, 342 channels", LayerType::Conv2DTranspose, transposed({{"kernel_size", 4}}), {2, 2, 342, 8},
       "Filter size is too big to fit in a CNP: try decreasing the input."},
      {"kernel 3, 682 channels", LayerType::Conv2DTranspose, transposed({}), {2, 2, 682, 8}, "Success."},
      {"kernel 3, 683 channels", LayerType::Conv2DTranspose, transposed({}), {2, 2, 683, 8},
       "Filter size is too big to fit in a CNP: try decreasing the input."},
      {"weights_bits 264", LayerType::Conv2DTranspose, transposed({{"weights_bits", 264}}), k16x16x8,
       "Input bits should be >= weights bits."},
  });
}

TEST(TransposedConvolutionChecks, DepthwiseConv2DTranspose) {
  // A 4x4 depthwise transposed kernel fits 2048 channels, while Conv2DTranspose already fails at
  // 342, so the two size rules differ.
  expect_cases({
      {"fits, many channels", LayerType::DepthwiseConv2DTranspose, depthwise_transposed({{"kernel_size", 4}}),
       {2, 2, 2048, 8}, "Success."},
      {"kernel 5, 4-bit outputs", LayerType::DepthwiseConv2DTranspose,
       depthwise_transposed({{"kernel_size", 5}, {"output_bits", 4}}), k16x16x8,
       "With activation output bitwidth should be 8. Kernel size must be 3 or 4."},
      {"weights_bits 264", LayerType::DepthwiseConv2DTranspose, depthwise_transposed({{"weights_bits", 264}}),
       k16x16x8, "Input bits should be >= weights bits. Weights should be 8-bit."},
  });
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
