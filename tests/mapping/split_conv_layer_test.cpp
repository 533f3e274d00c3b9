/*
 * Tests splitting convolution layers over several NPs: Split sizing for one dimension, the order
 * of chunk-count triples, split_conv_layer with its depthwise and transposed variants,
 * create_conv_mapping, and the geometry of NpSplit and TransposedCnpSplit. Splits run against a
 * FakeChecker, whose fields set the filter and input-word limits and whose question lists record
 * what the splitter asked it. parts_of flattens results into Part records so a whole component
 * list is compared at once, and refusals are read from the second half of the returned pair.
 */
#include "mapping/split_conv_layer.h"

#include <gtest/gtest.h>

#include "fake_ip.h"
#include "layer_graph.h"
#include "printers.h"

namespace lumeq {
namespace {

using testing::FakeChecker;
using testing::Graph;

// One NP's share: its output region's origin and shape, the input region it reads (channels not
// kept), and its first filter and filter count.
struct Part {
  uint32_t x, y, w, h, c;              // spatial partition
  uint32_t ix, iy, iw, ih;             // input partition
  uint32_t start, filters;
};

// Dereferences np_part unchecked; every caller here passes components produced by a split.
std::vector<Part> parts_of(const std::vector<hw::Component>& components) {
  std::vector<Part> parts;
  for (const auto& c : components) {
    const hw::NpPart& p = *c.np_part;
    const Shape& s = p.spatial_partition.shape;
    const Shape& i = p.input_partition.shape;
    parts.push_back({p.spatial_partition.x, p.spatial_partition.y, s[0], s[1], s[2], p.input_partition.x,
                     p.input_partition.y, i[0], i[1], p.start_neuron, p.filters});
  }
  return parts;
}

// Compares all eleven fields so EXPECT_EQ works on vectors of parts, with PrintTo giving readable
// failures.
bool operator==(const Part& a, const Part& b) {
  return std::tie(a.x, a.y, a.w, a.h, a.c, a.ix, a.iy, a.iw, a.ih, a.start, a.filters) ==
         std::tie(b.x, b.y, b.w, b.h, b.c, b.ix, b.iy, b.iw, b.ih, b.start, b.filters);
}

void PrintTo(const Part& p, std::ostream* os) {
  *os << "{(" << p.x << "," << p.y << " " << p.w << "x" << p.h << "x" << p.c << ") in (" << p.ix << "," << p.iy
      << " " << p.iw << "x" << p.ih << ") filters " << p.start << "+" << p.filters << "}";
}

TEST(Split, FewestPartsWithinMaxAndGranularity) {
  struct Row {
    uint32_t total, max, granularity;
    Split expected;
  };
  auto split = [](uint32_t count, uint32_t size, uint32_t total, uint32_t max, uint32_t g) {
    Split s;
    s.count = count;
    s.size = size;
    s.total = total;
    s.max = max;
    s.granularity = g;
    return s;
  };
  // Each expected size is the largest multiple of granularity not above max, with as many parts as
  // cover total: {6, 5, 4} gives 2 parts of 4, {13, 6, 4} gives ceil(13 / 4) = 4. With no such
  // multiple, as in {3, 2, 4} or {10, 0, 0}, the result equals a default Split; a zero total keeps
  // max and granularity with no parts.
  const std::vector<Row> rows = {
      {10, 4, 1, split(3, 4, 10, 4, 1)}, {10, 4, 4, split(3, 4, 10, 4, 4)}, {6, 5, 4, split(2, 4, 6, 5, 4)},
      {3, 2, 4, Split()},                {0, 5, 1, split(0, 0, 0, 5, 1)},   {8, 8, 2, split(1, 8, 8, 8, 2)},
      {10, 0, 0, Split()},               {9, 4, 2, split(3, 4, 9, 4, 2)},   {13, 6, 4, split(4, 4, 13, 6, 4)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.total << "/" << row.max << "/" << row.granularity);
    const Split s(row.total, row.max, row.granularity);
    EXPECT_TRUE(s == row.expected) << s.count << " x " << s.size;
  }
  EXPECT_FALSE(Split(3, 2, 4).valid());
  // Three parts of 4 cover 12, so the last holds 10 - 8 = 2.
  EXPECT_EQ(Split(10, 4, 1).last_size(), 2u);
}

std::vector<std::vector<uint32_t>> triples(const std::vector<SplitsNumChunks>& chunks) {
  std::vector<std::vector<uint32_t>> result;
  for (const auto& c : chunks) {
    result.push_back({c.width_chunks, c.height_chunks, c.filter_chunks});
  }
  return result;
}

TEST(Split, PartCountsTriedInDescendingOrder) {
  // factor_pairs lists each unordered pair once, larger first. get_splits_number gives ordered
  // (width, height, filter) triples with the count as product, largest width first, then largest
  // height; for 12 = 2 x 2 x 3 there are 6 ways to place the two 2s times 3 for the 3, hence 18.
  EXPECT_EQ(factor_pairs(12), (std::set<std::pair<uint32_t, uint32_t>>{{12, 1}, {6, 2}, {4, 3}}));
  EXPECT_EQ(triples(SplitsNumChunks::get_splits_number(1)), (std::vector<std::vector<uint32_t>>{{1, 1, 1}}));
  EXPECT_EQ(triples(SplitsNumChunks::get_splits_number(4)),
            (std::vector<std::vector<uint32_t>>{{4, 1, 1}, {2, 2, 1}, {2, 1, 2}, {1, 4, 1}, {1, 2, 2}, {1, 1, 4}}));
  const auto six = triples(SplitsNumChunks::get_splits_number(6));
  ASSERT_EQ(six.size(), 9u);  // (6,1,1) and (3,2,1) in every order
  EXPECT_EQ(std::vector<std::vector<uint32_t>>(six.begin(), six.begin() + 4),
            (std::vector<std::vector<uint32_t>>{{6, 1, 1}, {3, 2, 1}, {3, 1, 2}, {2, 3, 1}}));
  // Every ordered triple of factors of 12 is tried once.
  EXPECT_EQ(SplitsNumChunks::get_splits_number(12).size(), 18u);
}

// The graph is built in g per test so each test picks its input size and parameters; the
// whole-layer test shows FakeChecker's defaults fit 32x32x8 on one NP.
class SplitConv : public ::testing::Test {
 protected:
  // I (32x32x8) -> C (Conv2D, 16 filters, kernel 3).
  std::shared_ptr<Layer> conv(uint32_t width = 32, uint32_t height = 32,
                              const testing::Params& params = testing::conv_params(16)) {
    g.add(LayerType::InputData, testing::input_params(width, height, 8), "I");
    return g.add(LayerType::Conv2D, params, "C");
  }
  Graph g;
  FakeChecker checker;
};

TEST_F(SplitConv, WholeLayerOnOneNpWhenEverythingFits) {
  const auto layer = conv();
  // Max height 256, max width 64 and max filters 512, in the order the refusal rows name them, all
  // above the 32x32 input and 16 filters; the final flag is clear.
  const auto result = split_conv_layer(*layer, checker, 256, 64, 512, hw::Type::CNP1, false);
  ASSERT_FALSE(result.second.failed) << result.second.to_string();
  ASSERT_EQ(result.first.size(), 1u);
  const hw::Component& c = result.first[0];
  EXPECT_EQ(c.type, hw::Type::CNP1);
  EXPECT_EQ(c.ident, hw::Ident());
  EXPECT_FALSE(c.single_buffer());  // fits as two buffers
  EXPECT_EQ(parts_of(result.first), (std::vector<Part>{{0, 0, 32, 32, 8, 0, 0, 32, 32, 0, 16}}));
}

TEST_F(SplitConv, LimitsCutWidthThenHeightThenFilters) {
  const auto layer = conv();
  // Width 16, height 16 and 8 filters per NP: 2 x 2 x 2 parts, filters
  // innermost, margins of 1 on the inner sides.
  const auto result = split_conv_layer(*layer, checker, 16, 16, 8, hw::Type::CNP1, false);
  ASSERT_FALSE(result.second.failed);
  // Parts go x, then y, then filters. The left part reads columns 0 to 16 (17 wide) and the right
  // part starts at 15, one column inside its neighbour.
  EXPECT_EQ(parts_of(result.first), (std::vector<Part>{
                                        {0, 0, 16, 16, 8, 0, 0, 17, 17, 0, 8},
                                        {0, 0, 16, 16, 8, 0, 0, 17, 17, 8, 8},
                                        {0, 16, 16, 16, 8, 0, 15, 17, 17, 0, 8},
                                        {0, 16, 16, 16, 8, 0, 15, 17, 17, 8, 8},
                                        {16, 0, 16, 16, 8, 15, 0, 17, 17, 0, 8},
                                        {16, 0, 16, 16, 8, 15, 0, 17, 17, 8, 8},
                                        {16, 16, 16, 16, 8, 15, 15, 17, 17, 0, 8},
                                        {16, 16, 16, 16, 8, 15, 15, 17, 17, 8, 8},
                                    }));
}

TEST_F(SplitConv, InputMemoryDecidesBufferModeAndLoopItselfNeedsTwoBuffers) {
  const auto layer = conv();
  checker.dual_buffer_words = 17 * 32 * 8;  // half the width plus a margin
  // The whole input is 32 x 32 x 8 = 8192 words, above the 4352 dual-buffer words, yet with the
  // flag clear the layer stays whole in single-buffer mode.
  const auto single = split_conv_layer(*layer, checker, 256, 64, 512, hw::Type::CNP1, false);
  ASSERT_EQ(single.first.size(), 1u);
  EXPECT_TRUE(single.first[0].single_buffer());

  // With the flag set, a single buffer is refused and the width is halved: 16 columns plus a
  // margin is 17 x 32 x 8 = 4352 words, exactly the dual-buffer limit.
  const auto dual = split_conv_layer(*layer, checker, 256, 64, 512, hw::Type::CNP1, true);
  ASSERT_FALSE(dual.second.failed);
  EXPECT_EQ(parts_of(dual.first), (std::vector<Part>{{0, 0, 16, 32, 8, 0, 0, 17, 32, 0, 16},
                                                     {16, 0, 16, 32, 8, 15, 0, 17, 32, 0, 16}}));
  EXPECT_FALSE(dual.first[1].single_buffer());
  // The checker saw the input bit width and no words taken (no Add before).
  EXPECT_EQ(checker.input_questions.back(), (std::vector<uint32_t>{32, 17, 8, 0, 8, 0}));
}

TEST_F(SplitConv, WeightsFitGrowsTheFilterParts) {
  const auto layer = conv(32, 32, testing::conv_params(64));
  checker.max_filters_per_np = 20;
  // From one part of 64, sizes for 1 to 4 parts are asked: 64, 32, ceil(64 / 3) = 22 and 16, the
  // first not above 20.
  const Split grown = split_for_weights_fit_ram(*layer, checker, Split(64, 64, 1));
  EXPECT_EQ(checker.weight_questions, (std::vector<uint32_t>{64, 32, 22, 16}));
  EXPECT_EQ(grown.count, 4u);
  EXPECT_EQ(grown.size, 16u);

  checker.max_filters_per_np = 4;
  // With granularity 4 and at most 4 filters per NP, the only usable size is 4, and covering 20
  // filters takes 5 parts.
  const Split grouped = split_for_weights_fit_ram(*layer, checker, Split(20, 8, 4));
  EXPECT_EQ(grouped.count, 5u);  // 4 parts of 8 would leave one empty
  EXPECT_EQ(grouped.size, 4u);

  // With no filters allowed per NP no size fits, and the result is invalid.
  checker.max_filters_per_np = 0;
  EXPECT_FALSE(split_for_weights_fit_ram(*layer, checker, Split(64, 64, 1)).valid());
}

TEST_F(SplitConv, Refusals) {
  struct Row {
    uint32_t max_height, max_width, max_filters;
    uint32_t filters_per_np;
    uint64_t input_words;
    std::string message;
  };
  // Each row cuts one limit and leaves the others generous, so each refusal reason is reached on
  // its own; the input row sets both buffer limits to 17 words.
  const std::vector<Row> rows = {
      {0, 64, 512, 100, UINT64_MAX, "Cannot split by height."},
      {256, 0, 512, 100, UINT64_MAX, "Cannot split by width."},
      {256, 64, 0, 100, UINT64_MAX, "Cannot split by neurons."},
      {256, 64, 512, 0, UINT64_MAX, "Cannot split to fit weights in ram."},
      {256, 64, 512, 100, 17, "Cannot split to fit inputs in ram."},
  };
  const auto layer = conv();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    checker.max_filters_per_np = row.filters_per_np;
    checker.dual_buffer_words = checker.single_buffer_words = row.input_words;
    const auto result =
        split_conv_layer(*layer, checker, row.max_height, row.max_width, row.max_filters, hw::Type::CNP1, false);
    EXPECT_TRUE(result.first.empty());
    // to_string puts the layer name before the reason held in message, and a refusal returns no
    // components.
    EXPECT_EQ(result.second.to_string(), "Cannot map layer 'C'. " + row.message);
  }
}

TEST_F(SplitConv, InputSmallerThanTheKernelWindowIsReadWhole) {
  // 4x4x8 under a 7x7 kernel: one NP reads 128 words, while any cut in
  // three or more parts reads a 7-wide window with its margins.
  const auto layer = conv(4, 4, testing::conv_params(16, 7));
  // Exactly 4 x 4 x 8 = 128 words lets the unsplit layer fit; one word less is refused instead of
  // split.
  checker.dual_buffer_words = checker.single_buffer_words = 4 * 4 * 8;
  const auto whole = split_conv_layer(*layer, checker, 256, 64, 512, hw::Type::CNP1, false);
  ASSERT_FALSE(whole.second.failed) << whole.second.to_string();
  EXPECT_EQ(parts_of(whole.first), (std::vector<Part>{{0, 0, 4, 4, 8, 0, 0, 4, 4, 0, 16}}));

  checker.dual_buffer_words = checker.single_buffer_words = 4 * 4 * 8 - 1;
  EXPECT_EQ(split_conv_layer(*layer, checker, 256, 64, 512, hw::Type::CNP1, false).second.message,
            "Cannot split to fit inputs in ram.");
}

TEST_F(SplitConv, MaxPoolingPartsAreMultiplesOfThePoolAndTheFirstLosesThePadBefore) {
  // 9x9 SameUpper pooling of 3 pads one column and one row before.
  testing::Params params = testing::conv_params(4, 3, 1, 3);
  params["padding"] = 2;
  const auto layer = conv(9, 9, params);
  // Limits of 6 allow two windows of 3 per part; the first part's six columns include the pad
  // column, leaving it 5 input columns and the second 9 - 5 = 4.
  const auto result = split_conv_layer(*layer, checker, 6, 6, 512, hw::Type::CNP1, false);
  ASSERT_FALSE(result.second.failed) << result.second.to_string();
  std::vector<uint32_t> widths;
  std::vector<uint32_t> heights;
  for (const Part& p : parts_of(result.first)) {
    if (p.y == 0) widths.push_back(p.w);
    if (p.x == 0) heights.push_back(p.h);
  }
  EXPECT_EQ(widths, (std::vector<uint32_t>{5, 4}));
  EXPECT_EQ(heights, (std::vector<uint32_t>{5, 4}));
}

TEST_F(SplitConv, AddBeforeTheLayerTakesInputWords) {
  g.add(LayerType::InputData, testing::input_params(8, 8, 8), "I");
  g.add(LayerType::Conv2D, testing::conv_params(8), "A0");
  g.add(LayerType::Add, testing::add_params(), "A", {"A0", "I"});
  const auto after_add = g.add(LayerType::Conv2D, testing::conv_params(8), "C");
  EXPECT_EQ(v2::get_add_pksram_shift(*after_add), 512u);
  EXPECT_EQ(v2::get_add_pksram_shift(*g["A0"]), 0u);
  EXPECT_EQ(v2::get_add_pksram_shift(*g["I"]), 0u);
  split_conv_layer(*after_add, checker, 256, 64, 512, hw::Type::CNP1, false);
  // The shift reaches the input fit check as its last value.
  EXPECT_EQ(checker.input_questions.back().back(), 512u);
}

TEST(SplitDepthwise, TemporalChannelsInGroupsOfFour) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(1, 1, 20), "I");
  const auto layer = g.add(LayerType::DepthwiseBufferTempConv, testing::depthwise_temporal_params(4), "T");
  FakeChecker checker;
  // Max filters 8 over 20 channels gives groups of 8, 8 and the remaining 4.
  const auto result = split_depthwise_conv_layer(*layer, checker, 256, 64, 8, hw::Type::TNP_B, false);
  ASSERT_FALSE(result.second.failed) << result.second.to_string();
  std::vector<std::pair<uint32_t, uint32_t>> groups;
  for (const Part& p : parts_of(result.first)) {
    groups.emplace_back(p.start, p.filters);
    EXPECT_EQ(p.c, p.filters);  // a depthwise part reads its own channels
  }
  EXPECT_EQ(groups, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 8}, {8, 8}, {16, 4}}));
  EXPECT_EQ(result.first[0].type, hw::Type::TNP_B);
  // The input fit saw the FIFO length and the channels of one part.
  EXPECT_EQ(checker.input_questions.back()[2], 8u);
  // The last question belongs to the last part, the one with 4 channels.
  EXPECT_EQ(checker.input_questions.back()[3], 4u);

  // A limit of 3 is below the group of four, so no neuron split exists.
  EXPECT_EQ(split_depthwise_conv_layer(*layer, checker, 256, 64, 3, hw::Type::TNP_B, false).second.message,
            "Cannot split by neurons.");
}

TEST(SplitTransposed, OneHeightPartOnCnp1) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(16, 16, 8), "I");
  const auto layer = g.add(LayerType::Conv2DTranspose,
                           {{"filters", 12}, {"kernel_size", 4}, {"output_bits", 8}, {"buffer_bits", 32},
                            {"activation", 1}},
                           "T");
  FakeChecker checker;
  // Max height 32 and width 8 on a 16x16 input: the width is cut in two parts of 8 while the
  // height stays whole.
  const auto result = split_transposed_conv2d_layer(*layer, checker, 32, 8, 512, false);
  ASSERT_FALSE(result.second.failed) << result.second.to_string();
  // Margins 1 before and kernel - 3 after.
  EXPECT_EQ(parts_of(result.first), (std::vector<Part>{{0, 0, 8, 16, 8, 0, 0, 9, 16, 0, 12},
                                                       {8, 0, 8, 16, 8, 7, 0, 9, 16, 0, 12}}));
  // Kernel 4 gives one margin column on each inner side, so each part reads 9 columns and the
  // second starts at 8 - 1 = 7; no type is passed, and CNP1 results.
  EXPECT_EQ(result.first[0].type, hw::Type::CNP1);
  // A height limit of 8 would need two height parts and 0 allows none; both are refused.
  for (uint32_t max_height : {8u, 0u}) {
    EXPECT_EQ(split_transposed_conv2d_layer(*layer, checker, max_height, 8, 512, false).second.message,
              "Split by height is not supported.")
        << max_height;
  }

  const auto dw = g.add(LayerType::DepthwiseConv2DTranspose,
                        {{"kernel_size", 3}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}}, "D", {"I"});
  // Max filters 4 splits the 8 input channels into two groups of 4, each over the whole 16x16
  // plane.
  const auto dw_result = split_transposed_dwconv2d_layer(*dw, checker, 32, 16, 4, false);
  ASSERT_FALSE(dw_result.second.failed) << dw_result.second.to_string();
  EXPECT_EQ(parts_of(dw_result.first), (std::vector<Part>{{0, 0, 16, 16, 4, 0, 0, 16, 16, 0, 4},
                                                          {0, 0, 16, 16, 4, 0, 0, 16, 16, 4, 4}}));
}

TEST(CreateConvMapping, ZeroSizedPartPanics) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(8, 8, 4), "I");
  const auto layer = g.add(LayerType::Conv2D, testing::conv_params(4), "C");
  Split width(8, 4, 1);
  width.count = 3;  // a third part of nothing
  NpSplitParamsInterface params;
  params.filters = 4;
  // Split(8, 4, 1) covers 8 with two parts of 4, so the forced third part starts at 8 with zero
  // width, and create_conv_mapping throws.
  EXPECT_THROW(create_conv_mapping(*layer, params, width, Split(8, 8, 1), Split(4, 4, 1), false, hw::Type::CNP1),
               std::runtime_error);
}

TEST(NpSplit, OutputsOfARegion) {
  const Shape input{8, 8, 4};
  PaddingParams same{1, 1, 1, 1};
  // Right half of a stride-1 convolution with Same padding.
  const NpSplit right(input, NpSpace(4, 0, Shape{4, 8, 4}), NpSpace(3, 0, Shape{5, 8, 4}), 3, 1, same, 1, 1, {});
  // Columns 4 to 7 with kernel 3 and padding 1 read input columns 3 to 7, so offset_x is 3 - 4 =
  // -1 and input_width 5.
  EXPECT_EQ((std::vector<uint32_t>{right.out_x, right.out_width, right.out_y, right.out_height}),
            (std::vector<uint32_t>{4, 4, 0, 8}));
  EXPECT_EQ(right.offset_x, -1);
  EXPECT_EQ(right.offset_y, 0);
  EXPECT_EQ(right.input_width, 5u);
  EXPECT_EQ(right.icont_size(), 4u);

  // Stride 2, no padding: windows centred on rows 1, 3, 5, 7.
  const NpSplit lower(input, NpSpace(0, 3, Shape{8, 5, 4}), NpSpace(0, 2, Shape{8, 6, 4}), 3, 2, {}, 1, 1, {});
  // Rows 3 to 7 hold centres 3, 5 and 7; row 3 is the second centre, so out_y is 1 and out_height
  // 3.
  EXPECT_EQ(lower.phase_y, 1u);
  EXPECT_EQ(lower.out_y, 1u);
  EXPECT_EQ(lower.out_height, 3u);

  // Max pooling 2/2 over the lower half of a stride-1 output.
  const NpSplit pooled(input, NpSpace(0, 4, Shape{6, 4, 4}), NpSpace(0, 3, Shape{7, 5, 4}), 3, 1, same, 2, 2, {});
  // Pool 2 with stride 2 over rows 4 to 7 starts at output 4 / 2 = 2 and yields 4 / 2 = 2 rows.
  EXPECT_EQ(pooled.out_y, 2u);
  EXPECT_EQ(pooled.out_height, 2u);
  EXPECT_EQ(pooled.icont_size(), 8u);

  // Same max pooling 2/2 over 7 rows pads one row after the last: only the
  // part that ends the input gets it, an inner part ends at its own rows.
  struct PoolCase {
    uint32_t y, height;
    uint32_t out_y, out_height;
  };
  // Rows 4 to 6 end the input, so with the pad row they make 4 rows and 2 outputs; rows 0 to 3 and
  // 0 to 1 give 2 and 1; all 7 rows plus the pad give 4.
  const PoolCase pool_cases[] = {{0, 4, 0, 2}, {4, 3, 2, 2}, {0, 7, 0, 4}, {0, 2, 0, 1}};
  const Shape seven_rows{8, 7, 4};
  const PaddingParams pad_after{0, 1, 0, 0};
  for (const PoolCase& c : pool_cases) {
    const NpSplit part(seven_rows, NpSpace(0, c.y, Shape{8, c.height, 4}), NpSpace(0, c.y, Shape{8, c.height, 4}), 3,
                       1, same, 2, 2, pad_after);
    EXPECT_EQ(part.out_y, c.out_y) << "rows " << c.y << " + " << c.height;
    EXPECT_EQ(part.out_height, c.out_height) << "rows " << c.y << " + " << c.height;
  }

  // A stride of 0 is refused.
  EXPECT_THROW(NpSplit(input, NpSpace(0, 0, Shape{8, 8, 4}), NpSpace(0, 0, Shape{8, 8, 4}), 3, 0, {}, 1, 1, {}),
               std::invalid_argument);

  const TransposedCnpSplit transposed(NpSpace(3, 2, Shape{5, 4, 8}), NpSpace(2, 1, Shape{7, 6, 8}));
  // Each output value is twice the spatial one: x 3 to 6, y 2 to 4, width 5 to 10, height 4 to 8.
  EXPECT_EQ((std::vector<uint32_t>{transposed.out_x, transposed.out_y, transposed.out_width, transposed.out_height,
                                   transposed.phase_x, transposed.icont_size()}),
            (std::vector<uint32_t>{6, 4, 10, 8, 0, 12}));
}

}  // namespace
}  // namespace lumeq
