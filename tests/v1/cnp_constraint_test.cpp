/*
 * Tests the v1 CNP constraint checks by building one-layer models from conv_params with a few
 * parameters changed, then comparing each check's message, which is "Success." when the layer
 * fits. Common rules are reached through the standard check; standard and separable rules,
 * placements over one or several NPs and a Quill_v2 filter-group rule follow. When several rules
 * fail, their messages are joined by single spaces, and a failed common rule keeps the kind's own
 * rules from being reported.
 */
#include <gtest/gtest.h>

#include "layers/has_geometry.h"
#include "mapping/mesh.h"
#include "v1/cnp_constraint.h"
#include "v1_fixtures.h"

namespace lumeq {
namespace {

using v1test::cnp;
using v1test::conv_params;
using v1test::edit_variable;
using v1test::OneLayer;
using v1test::Params;

// Constraints of a mesh built with empty arguments, made afresh for every check call.
HardwareConstraints standard_mesh() {
  return HardwareConstraints::from_mesh(IpVersion::v1, Mesh(IpVersion::v1, {}, {}, std::nullopt, {}));
}

const HwVersion kGeneric = KX400_v1;

// A square `size` window with equal x and y strides, so the width/height and stride equality rules
// pass unless a case overrides one of them.
Params max_pool(int size, int stride) {
  return {{"pool_type", 1}, {"pooling_width", size}, {"pooling_height", size}, {"pooling_stride_x", stride},
          {"pooling_stride_y", stride}};
}

// With the default -1 the window is left unset; the checker's messages for this pool speak of
// Global Average Pooling.
Params average_pool(int size = -1) {
  return {{"pool_type", 2}, {"pooling_width", size}, {"pooling_height", size}};
}

// The message of a standard convolution's check ("Success." when it fits).
std::string std_check(const Params& changes, Shape input = Shape{8, 8, 3}, HwVersion version = kGeneric) {
  // The shape is passed in its own order, and only the parameters in `changes` differ from
  // conv_params' defaults.
  OneLayer layer(LayerType::Convolutional, conv_params(changes), input[0], input[1], input[2], 4);
  // Only the message is kept; a test needing the failed flag calls the check directly.
  return v1::check_std_cnp_constraints(standard_mesh(), layer.layer(), version).message;
}

TEST(V1CnpChecks, CommonRules) {
  struct Case {
    Params changes;
    Shape input;
    std::string message;
  };
  // Small enough that no size or memory rule is reached, so each case isolates the rule its
  // changes touch.
  const Shape small{8, 8, 3};
  // Boundary pairs such as 2048 and 2049 filters show that each limit is inclusive.
  const Case cases[] = {
      {{}, small, "Success."},
      {{{"filters", 2048}}, small, "Success."},
      {{{"filters", 2049}}, small, "The maximum number of filters is 2048 (got 2049)."},
      {{{"kernel_width", 5}}, small, "Kernel width and height must be equal."},
      {{{"stride_y", 2}}, small, "Horizontal and vertical strides must be equal."},
      {{{"kernel_width", 5}, {"kernel_height", 5}, {"stride_x", 2}, {"stride_y", 2}}, small,
       "Convolution stride 2 is only supported for 3x3 kernels."},
      {{{"stride_x", 3}, {"stride_y", 3}}, small, "Convolution stride must be 1 or 2."},
      {{{"padding", 0}}, small, "Only padding same is supported."},
      {{{"padding", 2}}, small, "Only padding same is supported."},
      {max_pool(3, 3), small, "Success."},
      {max_pool(4, 4), small, "Pooling size must be 1, 2 or 3."},
      {max_pool(2, 2), Shape{1, 8, 3}, "Pooling size cannot be greater than input dimensions."},
      {v1test::with(max_pool(2, 2), {{"pooling_height", 1}, {"pooling_stride_y", 1}}), small,
       "Pooling width and height must be equal. Pooling stride x and y must be equal."},
      {average_pool(), small, "Success."},
      {average_pool(), Shape{33, 8, 3}, "With average pooling, input height cannot exceed 32."},
      {average_pool(), Shape{8, 2, 3},
       "When using Global Average Pooling, the output of the convolution must have at least 3 rows (currently 2)."},
      {average_pool(), Shape{32, 4096, 8}, "With average pooling, spatial split is impossible."},
      // Once a common rule fails, the standard rules are not looked at.
      {{{"padding", 0}, {"kernel_width", 9}, {"kernel_height", 9}, {"weights_bits", 8}}, Shape{16, 16, 3},
       "Only padding same is supported."},
  };
  for (const Case& c : cases) {
    // The changed parameters are printed so a failing case can be told apart from the others.
    EXPECT_EQ(std_check(c.changes, c.input), c.message) << ::testing::PrintToString(c.changes);
  }
  // Shapes and pooling strides the layers themselves refuse.
  OneLayer layer(LayerType::Convolutional, conv_params(max_pool(2, 2)), 8, 8, 3, 4);
  // The shape is given separately from the layer's own 8x8x3, and all three limits fail together,
  // reported width, height, then channels.
  EXPECT_EQ(v1::check_cnp_input_dimensions(layer.layer(), Shape{4097, 4097, 2049}).message,
            "The maximum input width is 4096 (got 4097). The maximum input height is 4096 (got 4097). The maximum "
            "input channel value is 2048 (got 2049).");
  // Exactly at the limits passes: 4096, 4096 and 2048 are allowed.
  EXPECT_FALSE(v1::check_cnp_input_dimensions(layer.layer(), Shape{4096, 4096, 2048}).failed);
  const auto& conv = dynamic_cast<const HasConvParams&>(layer.layer()).conv_calculated_params();
  // Copied by value, so raising the stride below changes only what the check sees, not the layer.
  PoolingCalculatedParams pool = dynamic_cast<const HasPoolParams&>(layer.layer()).pool_calculated_params();
  // A stride of 3 over a 2x2 window, which the layer would not accept as a parameter.
  pool.stride_x = pool.stride_y = 3;
  EXPECT_EQ(v1::check_cnp_common_constraints(layer.layer(), conv, pool, kGeneric).message,
            "Pooling stride must be equal or lower than pooling size.");
  // Max pooling 3x3 only fails on Quill_v2; 4x4 fails everywhere.
  EXPECT_EQ(std_check(max_pool(3, 3), small, Quill_v2), "Pooling size 3 is not supported on Quill_v2.");
  // On Quill_v2 a 4x4 window gets only the general size message, not the Quill_v2 one as well.
  EXPECT_EQ(std_check(max_pool(4, 4), small, Quill_v2), "Pooling size must be 1, 2 or 3.");
}

TEST(V1CnpChecks, StandardRules) {
  // Width and height are equal, so the common rules pass and the standard kernel-size rule is
  // reached.
  EXPECT_EQ(std_check({{"kernel_width", 9}, {"kernel_height", 9}}), "Kernel size must be 1, 3, 5 or 7.");
  EXPECT_EQ(std_check({{"weights_bits", 8}}), "Standard CNP weights bitwidth must be 1, 2 or 4.");
  // One 7x7 4-bit filter takes 96 words a channel: 149 channels fit, 150 do not.
  const Params big{{"kernel_width", 7}, {"kernel_height", 7}, {"weights_bits", 4}};
  EXPECT_EQ(std_check(big, Shape{8, 8, 149}), "Success.");
  EXPECT_EQ(std_check(big, Shape{8, 8, 150}),
            "Filter size is too big to fit in a CNP: try decreasing the input channels or the bitwidth.");
  OneLayer sep(LayerType::SeparableConvolutional, conv_params(), 8, 8, 3, 4);
  // The standard check casts the layer to its own kind and throws for a separable layer instead of
  // returning a message.
  EXPECT_THROW(v1::check_std_cnp_constraints(standard_mesh(), sep.layer(), kGeneric), std::bad_cast);
}

// Sets only the first int8 element of the named weight tensor, enough to make that tensor not all
// zeroes.
void fill(Layer& layer, const std::string& name, int8_t value) {
  edit_variable(layer, name, [&](Dense& w) { w.data<int8_t>()[0] = value; });
}

// Separable layers start from 2-bit weights, which that kind accepts; `changes` are applied over
// this. Weights left unset stay all zeroes, which the zero-weights rule refuses.
std::string sep_check(const Params& changes, uint32_t channels, bool dw_set, bool pw_set) {
  OneLayer layer(LayerType::SeparableConvolutional, conv_params(v1test::with({{"weights_bits", 2}}, changes)), 8, 8,
                 channels, 4);
  if (dw_set) fill(layer.layer(), "weights", 1);
  if (pw_set) fill(layer.layer(), "weights_pw", 1);
  return v1::check_sep_cnp_constraints(standard_mesh(), layer.layer(), kGeneric).message;
}

TEST(V1CnpChecks, SeparableRules) {
  const std::string zeroes = "All weights in a separable CNP layer cannot be zeroes.";
  const std::string too_big =
      "Filter size is too big to fit in a CNP: try decreasing the input channels or the bitwidth.";
  EXPECT_EQ(sep_check({}, 3, true, true), "Success.");
  EXPECT_EQ(sep_check({{"kernel_width", 1}, {"kernel_height", 1}}, 3, true, true), "Kernel size must be 3, 5 or 7.");
  EXPECT_EQ(sep_check({{"weights_bits", 1}}, 3, true, true), "Separable CNP weights bitwidth must be 2 or 4.");
  EXPECT_EQ(sep_check({}, 3, false, false), zeroes);  // the pointwise weights are not looked at
  // Zero pointwise weights alone also fail, with the same single message.
  EXPECT_EQ(sep_check({}, 3, true, false), zeroes);
  // 7x7 4-bit depthwise kernels take 7 rows each: 1000 channels do not fit.
  const Params big{{"kernel_width", 7}, {"kernel_height", 7}, {"weights_bits", 4}};
  // The memory and zero-weights failures are both reported, memory first.
  EXPECT_EQ(sep_check(big, 1000, false, true), too_big + " " + zeroes);
  EXPECT_EQ(sep_check(big, 1000, true, true), too_big);
  // The padding rule is common, so its failure hides the zero-weights message.
  EXPECT_EQ(sep_check({{"padding", 0}}, 3, false, false), "Only padding same is supported.");
}

// Two NPs side by side, or one NP, over an 8 x 8 x c input.
std::vector<hw::Component> side_by_side(uint32_t c, uint32_t filters) {
  // Both NPs cover the same filters from 0 and split the first axis at 4; their second spaces, 5
  // long from 0 and from 3, overlap by two.
  return {cnp({1, 1, 0}, 0, filters, NpSpace(0, 0, Shape{4, 8, c}), NpSpace(0, 0, Shape{5, 8, c})),
          cnp({1, 1, 1}, 0, filters, NpSpace(4, 0, Shape{4, 8, c}), NpSpace(3, 0, Shape{5, 8, c}))};
}
std::vector<hw::Component> one_np(uint32_t c, uint32_t filters) {
  return {cnp({1, 1, 0}, 0, filters, NpSpace(0, 0, Shape{8, 8, c}), NpSpace(0, 0, Shape{8, 8, c}))};
}

TEST(V1CnpChecks, Placements) {
  const std::string stride_message =
      "Cannot have convolution stride > 1 and max pooling if the layer is mapped on multiple NPs.";
  const std::string pooling_message =
      "Cannot have pooling size > pooling stride if the layer is mapped spatially on multiple NPs.";
  OneLayer strided(LayerType::Convolutional, conv_params(v1test::with(max_pool(2, 2), {{"stride_x", 2},
                                                                                      {"stride_y", 2}})),
                   8, 8, 3, 4);
  // Stride 2 with max pooling is allowed on a single NP and refused only once the layer is split.
  EXPECT_FALSE(v1::check_std_cnp_mappings(strided.layer(), one_np(3, 8), kGeneric).failed);
  EXPECT_EQ(v1::check_std_cnp_mappings(strided.layer(), side_by_side(3, 8), kGeneric).message, stride_message);

  // Window 3 over stride 2, so pooling windows overlap.
  OneLayer overlapping(LayerType::Convolutional, conv_params(max_pool(3, 2)), 8, 8, 3, 4);
  EXPECT_EQ(v1::check_std_cnp_mappings(overlapping.layer(), side_by_side(3, 8), kGeneric).message,
            pooling_message);
  // A single NP has no spatial split, so overlapping windows pass.
  EXPECT_FALSE(v1::check_split_layer_pooling_constraints(overlapping.layer(), one_np(3, 8)).failed);
  // The stored stride is compared: -1 (the window) counts as smaller.
  OneLayer default_stride(LayerType::Convolutional, conv_params(max_pool(2, -1)), 8, 8, 3, 4);
  EXPECT_EQ(v1::check_split_layer_pooling_constraints(default_stride.layer(), side_by_side(3, 8)).message,
            pooling_message);
  OneLayer sep(LayerType::SeparableConvolutional, conv_params(max_pool(3, 2)), 8, 8, 3, 4);
  // The separable mapping check applies the same pooling rule.
  EXPECT_EQ(v1::check_sep_cnp_mappings(sep.layer(), side_by_side(3, 8)).message, pooling_message);
}

TEST(V1CnpChecks, QuillV2EvenFilterGroups) {
  const std::string odd = "With one input channel, the number of neurons per NP / 8 must be even.";
  OneLayer layer(LayerType::Convolutional, conv_params({{"filters", 32}}), 8, 8, 1, 4);
  const NpSpace whole(0, 0, Shape{8, 8, 1});
  // The second NP's filters start where the first NP's `a` filters end.
  const auto nps = [&](uint32_t a, uint32_t b) {
    return std::vector<hw::Component>{cnp({1, 1, 0}, 0, a, whole, whole), cnp({1, 1, 1}, a, b, whole, whole)};
  };
  // 24 / 8 = 3 and 8 / 8 = 1 are both odd, so the message appears once for each NP.
  EXPECT_EQ(v1::check_std_cnp_mappings(layer.layer(), nps(24, 8), Quill_v2).message, odd + " " + odd);
  // 16 / 8 = 2 on each NP is even.
  EXPECT_FALSE(v1::check_std_cnp_mappings(layer.layer(), nps(16, 16), Quill_v2).failed);
  // The even-group rule is applied only on Quill_v2.
  EXPECT_FALSE(v1::check_std_cnp_mappings(layer.layer(), nps(24, 8), kGeneric).failed);
  OneLayer sixteen(LayerType::Convolutional, conv_params({{"filters", 16}}), 8, 8, 1, 4);
  // Two NPs of 8 filters pass on Quill_v2 although 8 / 8 = 1 is odd; only the layer's filter count
  // differs from the case above, so the rule also depends on it.
  EXPECT_FALSE(v1::check_std_cnp_mappings(sixteen.layer(), nps(8, 8), Quill_v2).failed);
}

}  // namespace
}  // namespace lumeq
