/*
 * Tests the TNP-B weight formatting. It checks the size formulas for containers and 32-bit blocks,
 * the order in which the BufferTempConv formatter lays out rows and filters, and that the source
 * tensor's strides do not change the output. It also checks the depthwise layout and the tensors
 * the formatters refuse. Weights are filled from formulas of row and column, so each payload byte
 * can be traced back to its tensor position through byte_at.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "mapping/layer_graph.h"
#include "v2/tnp_b_weights_formatting.h"

namespace lumeq {
namespace v2 {
namespace {

using testing::Graph;

// Payload byte k of a block: bits 8 * (k % 4) of word k / 4.
int8_t byte_at(const std::vector<uint32_t>& block, size_t k) {
  // The lowest byte of a word comes first. Casting back to int8_t makes bytes above 127 read as
  // negative, which matches the signed weights.
  return static_cast<int8_t>((block[k / 4] >> (8 * (k % 4))) & 0xFF);
}

// Sets every weight of `layer` to value(row, column) and returns the
// layer's weights.
template <typename F>
std::shared_ptr<const Dense> fill_weights(Layer& layer, F value) {
  // Only dimensions 2 and 3, as rows and columns, are walked, and each value is narrowed to int8
  // when stored. The layer gets a new row-major tensor, and the returned pointer is what the layer
  // now holds.
  const Shape shape = layer.variables().get("weights")->dimensions();
  auto w = Dense::create(TensorType::int8, shape, Dense::Layout::RowMajor);
  for (uint32_t r = 0; r < shape[2]; ++r) {
    for (uint32_t col = 0; col < shape[3]; ++col) {
      w->data<int8_t>()[r * shape[3] + col] = value(r, col);
    }
  }
  layer.variables().set("weights", std::move(w));
  return layer.variables().get("weights");
}

// I (2 x 2 x `channels`) -> "T", a BufferTempConv or, without `filters`, a
// DepthwiseBufferTempConv.
std::shared_ptr<Layer> temporal(Graph* g, uint32_t channels, int fifo, int filters = 0) {
  g->add(LayerType::InputData, testing::input_params(2, 2, channels), "I");
  if (filters == 0) {
    return g->add(LayerType::DepthwiseBufferTempConv, testing::depthwise_temporal_params(fifo), "T");
  }
  return g->add(LayerType::BufferTempConv, testing::temporal_params(filters, fifo), "T");
}

TEST(TnpBWeightSizes, Formulas) {
  struct Row {
    uint32_t n, ch_cont;
  };
  // Each started group of 24 filters adds 2 containers, so 25 and 49 each open a new group. The
  // largest uint32 gives 357913942 without wrapping.
  for (const Row& row : {Row{0, 0}, Row{1, 2}, Row{24, 2}, Row{25, 4}, Row{48, 4}, Row{49, 6},
                         Row{4294967295u, 357913942u}}) {
    EXPECT_EQ(buffer_temp_conv_ch_cont_100b_size(row.n), row.ch_cont) << row.n;
  }
  EXPECT_EQ(buffer_temp_conv_tnp_formatted_weight_100b_size(5, 25, 3), 6u * 3 * 4);
  EXPECT_EQ(depthwise_buffer_temp_conv_tnp_formatted_weight_100b_size(3, 2), 8u);

  // Up to 16382 words a block is plain, above it XL and a multiple of 16.
  EXPECT_EQ(tnp_b_buffer_temp_conv_formatted_weight_32b_size(24, 4), 24u);
  // With n = 24 each row is 2 containers of 3 words, so 6 words. 2730 x 6 = 16380 stays plain,
  // while 2731 x 6 = 16386 rounds up to 1025 x 16 = 16400. With n = 48, 1368 x 12 = 16416 is
  // already a multiple of 16.
  EXPECT_EQ(tnp_b_buffer_temp_conv_formatted_weight_32b_size(24, 2730), 16380u);
  EXPECT_EQ(tnp_b_buffer_temp_conv_formatted_weight_32b_size(24, 2731), 16400u);  // 16386
  EXPECT_EQ(tnp_b_buffer_temp_conv_formatted_weight_32b_size(48, 1368), 16416u);  // 16416 already
  EXPECT_EQ(depthwise_buffer_temp_conv_formatted_weight_32b_size(3, 2), 24u);
  EXPECT_EQ(depthwise_buffer_temp_conv_formatted_weight_32b_size(2, 1820), 16380u);
  EXPECT_EQ(depthwise_buffer_temp_conv_formatted_weight_32b_size(2, 1821), 16400u);  // 16389
}

TEST(TnpBBufferTempConvWeights, ChannelThenFifoThenContainer) {
  // C = 2, fifo_size = 2: tensor rows r = t * 2 + c, weight (r, f) = 24r + f + 1.
  Graph g;
  auto weights = fill_weights(*temporal(&g, 2, 2, 30), [](uint32_t r, uint32_t f) { return 24 * r + f + 1; });

  const std::vector<uint32_t> block = format_tnp_b_buffer_temp_conv_weights(*weights, 2, 0, 24);
  ASSERT_EQ(block.size(), 24u);
  // Words 0-5, 6-11, 12-17, 18-23 hold rows (c, t) = (0, 0), (0, 1), (1, 0), (1, 1): tensor rows 0, 2, 1, 3.
  const uint32_t tensor_row[] = {0, 2, 1, 3};
  for (size_t k = 0; k < 96; ++k) {
    EXPECT_EQ(byte_at(block, k), static_cast<int8_t>(24 * tensor_row[k / 24] + k % 24 + 1)) << k;
  }

  // n = 1 from filter 5: one container per row, 23 zero bytes after the weight.
  const std::vector<uint32_t> one = format_tnp_b_buffer_temp_conv_weights(*weights, 2, 5, 1);
  ASSERT_EQ(one.size(), 24u);
  for (size_t k = 0; k < 96; ++k) {
    EXPECT_EQ(byte_at(one, k), k % 24 == 0 ? static_cast<int8_t>(24 * tensor_row[k / 24] + 6) : 0) << k;
  }

  // n = 25 from filter 3: two containers (4 100-bit words) per row; the
  // second holds filter 27 and 23 zero bytes.
  const std::vector<uint32_t> two = format_tnp_b_buffer_temp_conv_weights(*weights, 2, 3, 25);
  // 4 100-bit words make 12 32-bit words per row, so the 4 rows take 48 words. In each row's 48
  // bytes, byte `at` < 25 is filter 3 + at.
  ASSERT_EQ(two.size(), 48u);
  for (size_t k = 0; k < 192; ++k) {
    const size_t at = k % 48;
    EXPECT_EQ(byte_at(two, k), at < 25 ? static_cast<int8_t>(24 * tensor_row[k / 48] + 3 + at + 1) : 0) << k;
  }
}

TEST(TnpBBufferTempConvWeights, ReadsThroughStrides) {
  Graph g;
  auto row_major = fill_weights(*temporal(&g, 3, 2, 26), [](uint32_t r, uint32_t f) { return 7 * r - 3 * f; });
  const Shape shape = row_major->dimensions();
  auto col_major = Dense::create(TensorType::int8, shape, Dense::Layout::ColMajor);
  const auto& s = col_major->strides();
  for (uint32_t r = 0; r < shape[2]; ++r) {
    for (uint32_t f = 0; f < shape[3]; ++f) {
      col_major->data<int8_t>()[r * s[2] + f * s[3]] = row_major->data<int8_t>()[r * shape[3] + f];
    }
  }
  // The column-major copy holds the same weights at other addresses. Equal blocks therefore show
  // that the formatter reads through the strides instead of assuming row-major order.
  EXPECT_EQ(format_tnp_b_buffer_temp_conv_weights(*col_major, 2, 1, 25),
            format_tnp_b_buffer_temp_conv_weights(*row_major, 2, 1, 25));
}

TEST(TnpBDepthwiseWeights, OneWordPerChannel) {
  // fifo_size = 3, weight (t, channel) = 10t + channel + 1; channels 1 and 2.
  Graph g;
  auto weights = fill_weights(*temporal(&g, 4, 3), [](uint32_t t, uint32_t ch) { return 10 * t + ch + 1; });
  const std::vector<uint32_t> block = format_tnp_b_depthwise_buffer_temp_conv_weights(*weights, 1, 2);
  // Starting at channel 1, each of the two channels gets 12 bytes with its 3 taps first. Bytes
  // from 24 on are zero, and the 24 words match
  // depthwise_buffer_temp_conv_formatted_weight_32b_size(3, 2).
  ASSERT_EQ(block.size(), 24u);
  for (size_t k = 0; k < 96; ++k) {
    const size_t channel = k / 12 + 1;
    const size_t t = k % 12;
    const bool tap = k < 24 && t < 3;
    EXPECT_EQ(byte_at(block, k), tap ? static_cast<int8_t>(10 * t + channel + 1) : 0) << k;
  }
}

TEST(TnpBWeights, RefusedTensors) {
  Graph g;
  auto weights = temporal(&g, 2, 2, 24)->variables().get("weights");
  // These are the weights of a 2-channel, fifo-2 layer with 24 filters. Starting at filter 1
  // reaches past the 24 columns, and a second argument of 0 is refused.
  EXPECT_THROW(format_tnp_b_buffer_temp_conv_weights(*weights, 2, 1, 24), std::invalid_argument);
  EXPECT_THROW(format_tnp_b_buffer_temp_conv_weights(*weights, 0, 0, 24), std::invalid_argument);
  // Channels 23 and 24 reach past the 24 columns.
  EXPECT_THROW(format_tnp_b_depthwise_buffer_temp_conv_weights(*weights, 23, 2), std::invalid_argument);
  const auto flat = Dense::create(TensorType::int8, Shape{4, 24}, Dense::Layout::RowMajor);
  EXPECT_THROW(format_tnp_b_buffer_temp_conv_weights(*flat, 2, 0, 1), std::invalid_argument);
  const auto long_fifo = Dense::create(TensorType::int8, Shape{1, 1, 13, 2}, Dense::Layout::RowMajor);
  // A 13-step fifo is refused, while the 3 taps above fit in the 12 bytes each channel takes.
  EXPECT_THROW(format_tnp_b_depthwise_buffer_temp_conv_weights(*long_fifo, 0, 2), std::invalid_argument);
  const auto unsigned_weights = Dense::create(TensorType::uint8, Shape{1, 1, 4, 24}, Dense::Layout::RowMajor);
  // Unsigned weights fail with runtime_error, not invalid_argument, in both formatters.
  EXPECT_THROW(format_tnp_b_buffer_temp_conv_weights(*unsigned_weights, 2, 0, 24), std::runtime_error);
  EXPECT_THROW(format_tnp_b_depthwise_buffer_temp_conv_weights(*unsigned_weights, 0, 2), std::runtime_error);
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
