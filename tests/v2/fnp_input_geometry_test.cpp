/*
 * Tests the helpers that size an FNP's input for a Dense1D layer. get_fnp_supported_padding picks
 * a layout from the layer feeding F, its size and whether the input is flattened;
 * get_fnp_input_dim and get_fnp_input_size give the shape and words that input takes,
 * get_fpksram_size computes the words from height, width, channels, bits and a layout, and
 * fnp_input_shift_24b_size counts input-shift entries. Graphs come from the small helpers
 * input_fed and conv_fed, while the sizing functions are also called directly with explicit
 * numbers. An invalid layout raises "Unsupported padding." and zero input bits an
 * invalid_argument.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/expect_error.h"
#include "mapping/layer_graph.h"
#include "v2/fnp_input_geometry.h"

namespace lumeq {
namespace v2 {
namespace {

using testing::Graph;
using testing::Params;

// Defaults give 8-bit weights, 8-bit output and activation 0; rows override only the weight bits.
Params dense1d(int weights_bits = 8, int output_bits = 8, int activation = 0) {
  return {{"units", 10}, {"output_bits", output_bits}, {"buffer_bits", 32}, {"activation", activation},
          {"weights_bits", weights_bits}};
}

// InputData (w, h, c) at `bits` -> Dense1D "F".
void input_fed(Graph* g, uint32_t w, uint32_t h, uint32_t c, int bits, const Params& dense = dense1d()) {
  g->add(LayerType::InputData, testing::input_params(w, h, c, bits), "I");
  g->add(LayerType::Dense1D, dense, "F");
}

// InputData -> Conv2D (kernel 1, `filters`) giving (w, h, filters) -> Dense1D "F".
void conv_fed(Graph* g, uint32_t w, uint32_t h, int filters, const Params& dense = dense1d()) {
  // The input has 2 channels; the kernel-1 convolution sets F's channel count to filters and keeps
  // w and h.
  g->add(LayerType::InputData, testing::input_params(w, h, 2), "I");
  g->add(LayerType::Conv2D, testing::conv_params(filters, 1), "C");
  g->add(LayerType::Dense1D, dense, "F");
}

// Input-fed or flattened inputs take no padding, conv-fed and TNP-B-fed ones lines, and rows are
// used where lines no longer fit, with 4-bit weights or after an HRC; over 2048 bytes nothing
// fits.
TEST(FnpSupportedPadding, LayoutByFeederAndSize) {
  struct Row {
    const char* name;
    std::function<void(Graph*)> build;
    bool flatten;
    InputPadding expected;
  };
  // For conv-fed 45x3x16, lines of 45 padded to 48 need 48 * 3 * 16 = 2304 and rows need 45 * 16 *
  // 3 = 2160, both over 2048, hence InvalidPadding.
  const std::vector<Row> rows = {
      {"2048 flat 8-bit elements", [](Graph* g) { input_fed(g, 32, 16, 4, 8); }, true, InputPadding::NoPadding},
      {"2049 flat 8-bit elements", [](Graph* g) { input_fed(g, 2049, 1, 1, 8); }, true, InputPadding::InvalidPadding},
      {"2047 flat 4-bit elements", [](Graph* g) { input_fed(g, 2047, 1, 1, 4); }, true, InputPadding::NoPadding},
      // 4-bit: 1025 bytes, padded to 1028: 2049 + 3 > 2048.
      {"2049 flat 4-bit elements", [](Graph* g) { input_fed(g, 2049, 1, 1, 4); }, true, InputPadding::InvalidPadding},
      {"input-fed, not flattened", [](Graph* g) { input_fed(g, 5, 3, 7, 8); }, false, InputPadding::NoPadding},
      // L = 8: 8 * 3 * 7 = 168.
      {"conv-fed, 8-bit weights", [](Graph* g) { conv_fed(g, 5, 3, 7); }, false, InputPadding::LinePadding},
      // (35 + 36 - 35) * 3 = 108.
      {"conv-fed, 4-bit weights", [](Graph* g) { conv_fed(g, 5, 3, 7, dense1d(4)); }, false,
       InputPadding::RowPadding},
      {"conv-fed, flattened", [](Graph* g) { conv_fed(g, 5, 3, 7); }, true, InputPadding::NoPadding},
      // Lines of 5 padded to 8 no longer fit (8 * 16 * 17 = 2176), rows do ((85 + 3) * 16 = 1408).
      {"conv-fed, lines too wide", [](Graph* g) { conv_fed(g, 5, 16, 17); }, false, InputPadding::RowPadding},
      {"conv-fed, rows too wide", [](Graph* g) { conv_fed(g, 45, 3, 16); }, false, InputPadding::InvalidPadding},
      {"TNP-B-fed", [](Graph* g) {
         g->add(LayerType::InputData, testing::input_params(5, 3, 2), "I");
         g->add(LayerType::BufferTempConv, testing::temporal_params(7, 2), "T");
         g->add(LayerType::Dense1D, dense1d(), "F");
       }, false, InputPadding::LinePadding},
      // HRC output (5, 3, 7) from a 7x5 image, kernel 3, Valid padding.
      {"HRC-fed", [](Graph* g) {
         g->add(LayerType::InputConv2D, {{"input_x", 7}, {"input_y", 5}, {"input_channels", 3}, {"kernel_size", 3},
                                          {"filters", 7}, {"kernel_stride", 1}, {"padding", 0}, {"pool_type", 0},
                                          {"pool_size", -1}, {"pool_stride", -1}, {"output_bits", 8},
                                          {"buffer_bits", 32}, {"activation", 1}}, "H");
         g->add(LayerType::Dense1D, dense1d(), "F");
       }, false, InputPadding::RowPadding},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Graph g;
    row.build(&g);
    // The same graph can yield different layouts depending on the flatten flag, as the conv-fed
    // rows show.
    EXPECT_EQ(get_fnp_supported_padding(*g["F"], row.flatten), row.expected);
  }
}

TEST(FnpInputDim, FlattenedOrAsIs) {
  Graph g;
  conv_fed(&g, 5, 3, 7);
  EXPECT_EQ(get_fnp_input_dim(*g["F"], false), (Shape{5, 3, 7}));
  // Flattening folds 5 * 3 * 7 into 105 channels of a 1x1 shape.
  EXPECT_EQ(get_fnp_input_dim(*g["F"], true), (Shape{1, 1, 105}));
}

TEST(FpksramSize, WordsPerLayout) {
  // Shape (5, 3, 7): the height comes first.
  EXPECT_EQ(get_fpksram_size(3, 5, 7, 8, InputPadding::RowPadding), 27u);   // 3 * ceil(35 / 4)
  // At 8 bits the line layout costs more than rows here (42 against 27 words) because each line of
  // 5 is padded to 8.
  EXPECT_EQ(get_fpksram_size(3, 5, 7, 8, InputPadding::LinePadding), 42u);  // 3 * 7 * 8 / 4
  EXPECT_EQ(get_fpksram_size(1, 1, 105, 8, InputPadding::NoPadding), 27u);  // ceil(105 * 8 / 32)
  EXPECT_EQ(get_fpksram_size(3, 5, 7, 4, InputPadding::RowPadding), 18u);   // 3 * ceil(3 * 7 / 4)
  EXPECT_EQ(get_fpksram_size(3, 5, 7, 4, InputPadding::LinePadding), 21u);  // 3 * 7 * 4 / 4
  EXPECT_EQ(get_fpksram_size(1, 1, 105, 4, InputPadding::NoPadding), 14u);  // ceil(420 / 32)
  // Both the named invalid value and 7, which matches no enumerator, are refused alike.
  for (InputPadding bad : {InputPadding::InvalidPadding, static_cast<InputPadding>(7)}) {
    test::expect_error<std::runtime_error>([&] { get_fpksram_size(3, 5, 7, 8, bad); }, "Unsupported padding.");
  }

  Graph g;
  conv_fed(&g, 5, 3, 7);
  // The same conv-fed layer takes 42 words in line layout and 27 when flattened, matching the
  // direct calls above.
  EXPECT_EQ(get_fnp_input_size(*g["F"], false), 42u);
  EXPECT_EQ(get_fnp_input_size(*g["F"], true), 27u);
}

TEST(FnpInputShift, EntriesPerLayout) {
  const auto shift = Dense::create(TensorType::uint8, Shape{105}, Dense::Layout::RowMajor);
  const Shape shape{5, 3, 7};
  // Only the element count of the layout matters, eight elements a shift entry rounded up; the
  // shift tensor supplies no size of its own here.
  EXPECT_EQ(fnp_input_shift_24b_size(*shift, shape, InputPadding::NoPadding, 8), 14u);    // ceil(105 / 8)
  EXPECT_EQ(fnp_input_shift_24b_size(*shift, shape, InputPadding::RowPadding, 8), 14u);   // 27 words: 108 elements
  EXPECT_EQ(fnp_input_shift_24b_size(*shift, shape, InputPadding::LinePadding, 8), 21u);  // 42 words: 168 elements
  EXPECT_EQ(fnp_input_shift_24b_size(*shift, shape, InputPadding::LinePadding, 4), 21u);  // 21 words: 168 elements
  test::expect_error<std::runtime_error>(
      [&] { fnp_input_shift_24b_size(*shift, shape, InputPadding::InvalidPadding, 8); }, "Unsupported padding.");
  // Zero input bits are refused with invalid_argument even with a valid layout.
  test::expect_error<std::invalid_argument>(
      [&] { fnp_input_shift_24b_size(*shift, shape, InputPadding::RowPadding, 0); }, "FNP input bits cannot be 0.");
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
