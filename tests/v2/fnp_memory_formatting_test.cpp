#include "v2/fnp_memory_formatting.h"

#include <gtest/gtest.h>

#include <vector>

#include "mapping/layer_graph.h"
#include "v2/v2_test_util.h"

namespace lumeq {
namespace v2 {
namespace {

using testing::Graph;
using testing::Params;
using v2_test::expect_error;

Params dense(int units, int weights_bits, int activation) {
  return {{"units", units},
          {"output_bits", 8},
          {"buffer_bits", 32},
          {"activation", activation},
          {"weights_bits", weights_bits}};
}

// I (w x h x 1) -> C (Conv2D, `channels` filters of `bits` bits) -> F
// (Dense1D): F's FNP input is (w, h, channels) at `bits` bits.
struct ConvFed {
  Graph g;
  std::shared_ptr<Layer> f;
  ConvFed(uint32_t w, uint32_t h, int channels, int bits, const Params& dense_params) {
    g.add(LayerType::InputData, testing::input_params(w, h, 1), "I");
    Params conv = testing::conv_params(channels);
    conv["output_bits"] = bits;
    g.add(LayerType::Conv2D, conv, "C");
    f = g.add(LayerType::Dense1D, dense_params, "F");
  }
};

template <typename T>
void set(Layer& layer, const char* name, const std::vector<T>& values) {
  auto v = layer.variables().get(name);
  auto copy = Dense::create(v->type(), v->dimensions(), Dense::Layout::RowMajor);
  for (size_t i = 0; i < values.size(); ++i) copy->template data<T>()[i] = values[i];
  layer.variables().set(name, std::move(copy));
}

// Weight of input i for neuron n, weights of shape (inputs, units).
void set_weights(Layer& layer, int (*weight)(uint32_t i, uint32_t n)) {
  auto v = layer.variables().get("weights");
  auto copy = Dense::create(v->type(), v->dimensions(), Dense::Layout::RowMajor);
  const Shape shape = v->dimensions();
  for (uint32_t i = 0; i < shape[0]; ++i) {
    for (uint32_t n = 0; n < shape[1]; ++n) {
      copy->data<int8_t>()[i * shape[1] + n] = static_cast<int8_t>(weight(i, n));
    }
  }
  layer.variables().set("weights", std::move(copy));
}

TEST(FnpMemory, NeuronWordSizes) {
  struct Row {
    Shape shape;
    InputPadding padding;
    uint8_t input_bits, weights_bits;
    uint32_t words;
  };
  const std::vector<Row> rows = {
      {Shape{1, 1, 100}, InputPadding::NoPadding, 8, 8, 27},
      {Shape{1, 1, 100}, InputPadding::NoPadding, 8, 4, 15},
      {Shape{5, 3, 7}, InputPadding::RowPadding, 8, 8, 29},   // rows of 36 slots
      {Shape{5, 3, 7}, InputPadding::LinePadding, 8, 8, 44},  // lines of 8 slots
      {Shape{3, 2, 2}, InputPadding::RowPadding, 4, 4, 4},    // lines of 4, rows of 8 slots
      {Shape{3, 2, 2}, InputPadding::RowPadding, 4, 8, 6},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(get_neuron_word_size(r.shape, r.padding, r.input_bits, r.weights_bits), r.words);
  }
  expect_error<std::runtime_error>(
      [] { get_neuron_word_size(Shape{1, 1, 8}, InputPadding::InvalidPadding, 8, 8); }, "Unsupported padding.");
  expect_error<std::runtime_error>(
      [] { format_input_shift_fnp(*Dense::create(TensorType::uint8, Shape{8}, Dense::Layout::RowMajor), Shape{1, 1, 8},
                                  InputPadding::InvalidPadding, 8); },
      "Unsupported padding.");
}

// A 3 x 2 x 2 input of 4 bits: lines of 3 elements take 4 slots, a row two
// lines (one word); row 0 reads inputs 0, 4, 8, -, 1, 5, 9, -.
TEST(FnpMemory, RowPaddedNeuronRecords) {
  ConvFed net(3, 2, 2, 4, dense(2, 4, 0));
  Layer& f = *net.f;
  ASSERT_EQ(get_fnp_supported_padding(f, false), InputPadding::RowPadding);
  set_weights(f, [](uint32_t i, uint32_t n) { return n == 0 ? static_cast<int>(i) - 8 : 1; });
  set<int8_t>(f, "bias", {-2, 7});
  set<uint8_t>(f, "bias_shift", {3, 4});
  set<uint8_t>(f, "output_scales", {5, 6});
  set<int8_t>(f, "output_shift", {-1, 2});

  const std::vector<uint32_t> ram = format_fnp_ram(f, false, InputPadding::RowPadding, 4, 4);
  // -8 and -1 are the nibbles 8 and F.
  EXPECT_EQ(ram, (std::vector<uint32_t>{0x03FE, 0xFF05, 0x01D900C8, 0x03FB02EA,  //
                                        0x0407, 0x0206, 0x01110111, 0x01110111}));
  EXPECT_EQ(get_fnp_sram_size(f), 8u);
}

TEST(FnpMemory, MaxValueOfAReluLayer) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(1, 1, 4), "I");
  auto f = g.add(LayerType::Dense1D, dense(1, 8, 1), "F");
  set<uint8_t>(*f, "max_value", {0x7E});
  set<uint8_t>(*f, "max_value_shift", {0x1D});
  set_weights(*f, [](uint32_t i, uint32_t) { return static_cast<int>(i) * 16 - 1; });
  const auto ram = format_fnp_ram(*f, true, InputPadding::NoPadding, 8, 8);
  EXPECT_EQ(ram, (std::vector<uint32_t>{0x1D7E0000, 0x0001, 0x2F1F0FFF}));
}

TEST(FnpMemory, FlatInputOfTheFirstLayer) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(10, 5, 2), "I");
  auto f = g.add(LayerType::Dense1D, dense(3, 8, 0), "F");
  set_weights(*f, [](uint32_t i, uint32_t n) { return static_cast<int>((i + n) % 128); });
  const auto ram = format_fnp_ram(*f, true, InputPadding::NoPadding, 8, 8);
  ASSERT_EQ(ram.size(), 3u * 27);
  EXPECT_EQ(ram[27 + 2], 0x04030201u);   // neuron 1, inputs 0..3
  EXPECT_EQ(ram[2 * 27 + 26], 0x65646362u);  // neuron 2, inputs 96..99
  EXPECT_EQ(get_fnp_sram_size(*f), 81u);
}

// An input not flattened and not laid out by a convolution still counts
// every element in order.
TEST(FnpMemory, UnpaddedInputOfSeveralRows) {
  EXPECT_EQ(get_neuron_word_size(Shape{2, 2, 3}, InputPadding::NoPadding, 8, 8), 5u);
}

TEST(FnpMemory, SizeOfAnXlBlockIsRoundedTo16) {
  Graph g;
  g.add(LayerType::InputData, testing::input_params(1, 1, 2000), "I");
  auto f = g.add(LayerType::Dense1D, dense(33, 8, 0), "F");
  // 33 neurons of 2 + 500 words: 16566 words need the XL form.
  EXPECT_EQ(get_fnp_sram_size(*f), 16576u);
}

TEST(FnpMemory, InputShiftImages) {
  std::vector<uint8_t> values(105);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i + 1);
  const auto shifts = v2_test::tensor<uint8_t>(TensorType::uint8, Shape{105}, values);

  // 3 x 2 x 2 at 4 bits: one zero byte after each line; two words a row.
  EXPECT_EQ(format_input_shift_fnp(*shifts, Shape{3, 2, 2}, InputPadding::RowPadding, 4),
            (std::vector<uint32_t>{0x00090501, 0x000A0602, 0x000B0703, 0x000C0804}));

  // 5 x 3 x 7 at 8 bits: lines of 8 bytes (3 zero bytes), 42 words.
  const auto line = format_input_shift_fnp(*shifts, Shape{5, 3, 7}, InputPadding::LinePadding, 8);
  ASSERT_EQ(line.size(), 42u);
  auto byte = [&](size_t k) { return (line[k / 4] >> (8 * (k % 4))) & 0xFF; };
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t c = 0; c < 7; ++c) {
      for (uint32_t x = 0; x < 8; ++x) {
        const uint32_t expected = x < 5 ? values[(x * 3 + y) * 7 + c] : 0;
        EXPECT_EQ(byte(y * 56 + c * 8 + x), expected) << y << " " << c << " " << x;
      }
    }
  }

  // 5 x 3 x 7 at 8 bits row-padded: rows of 35 bytes padded to 36; 27
  // words brought up to 28.
  const auto row = format_input_shift_fnp(*shifts, Shape{5, 3, 7}, InputPadding::RowPadding, 8);
  ASSERT_EQ(row.size(), 28u);
  // Row 0 ends with x = 2..4 of channel 6 (inputs 48, 69, 90), then padding.
  EXPECT_EQ(row[8], 0x005B4631u);
  EXPECT_EQ(row[27], 0u);

  // Without padding: one byte per element, two words per eight.
  EXPECT_EQ(format_input_shift_fnp(*shifts, Shape{1, 1, 105}, InputPadding::NoPadding, 8).size(), 28u);
}

}  // namespace
}  // namespace v2
}  // namespace lumeq
