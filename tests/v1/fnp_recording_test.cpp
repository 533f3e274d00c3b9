#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "common/expect_error.h"
#include "common/v1_program_view.h"
#include "model/layer_impl.h"
#include "v1/fnp_recording.h"
#include "v1/np_registers.h"
#include "v1_fixtures.h"
#include "v1_records.h"

namespace lumeq {
namespace {

using test::expect_error;
using v1test::at;
using v1test::edit_variable;
using v1test::expect_tracks;
using v1test::map_layer;
using v1test::OneLayer;
using v1test::Params;

const hw::Ident kFnp(2, 1, 0);

Params dense_params(int units, int weights_bits, const Params& changes = {}) {
  return v1test::with({{"units", units}, {"weights_bits", weights_bits}, {"activation", 1}, {"act_bits", 2}},
                      changes);
}

hw::Component fnp(hw::Type type, bool single_buffer = true) {
  hw::NpPart part;
  part.single_buffer = single_buffer;
  return hw::Component(type, kFnp, part);
}

// Maps the layer on `component`, fed by a CNP at column 1 and feeding a
// CNP at column 3, number 3 in its pass.
void map_dense(Layer& layer, const hw::Component& component) {
  LayerMapping& mapping = map_layer(layer, {component}, 3);
  mapping.input_components = {std::make_shared<ComponentList>(ComponentList{at(hw::Type::CNP1, {1, 1, 0})})};
  mapping.output_components = {std::make_shared<ComponentList>(ComponentList{at(hw::Type::CNP1, {3, 1, 0})})};
}

std::shared_ptr<Dense> int32s(std::vector<int32_t> values) {
  auto t = Dense::create(TensorType::int32, Shape{static_cast<uint32_t>(values.size())}, Dense::Layout::RowMajor);
  std::copy(values.begin(), values.end(), t->data<int32_t>());
  return t;
}

// Weights {units, inputs, 1, 1}, column-major, all zero.
std::shared_ptr<Dense> dense_weights(uint32_t units, uint32_t inputs) {
  return Dense::create(TensorType::int8, Shape{units, inputs, 1, 1}, Dense::Layout::ColMajor);
}

void put(Dense& w, uint32_t n, uint32_t i, int8_t value) {
  w.data<int8_t>()[n * w.strides()[0] + i * w.strides()[1]] = value;
}

// The words of an image that differ from the default image.
std::map<size_t, uint32_t> changed(const std::vector<uint32_t>& regs) {
  const std::vector<uint32_t> defaults = v1::default_np_regs();
  std::map<size_t, uint32_t> words;
  for (size_t w = 0; w < regs.size(); ++w) {
    if (regs[w] != defaults[w]) words[w] = regs[w];
  }
  return words;
}

TEST(V1FnpSizes, ImageAndInputWords) {
  EXPECT_EQ(v1::fnp_sram_size(Shape{10, 100}, 1), 80u);
  EXPECT_EQ(v1::fnp_sram_size(Shape{10, 100}, 2), 120u);
  EXPECT_EQ(v1::fnp_sram_size(Shape{10, 100}, 4), 280u);

  OneLayer layer(LayerType::FullyConnected, dense_params(4, 1), 3, 5, 7, 1);
  EXPECT_EQ(v1::get_fnp_input_size(layer.layer()), 4u);  // 105 inputs

  // 127 neurons of 4000 1-bit inputs: 127 x (125 + 4) = 16383 words, raised.
  OneLayer xl(LayerType::FullyConnected, dense_params(127, 1), 1, 1, 4000, 1);
  EXPECT_EQ(v1::get_fnp_sram_size(xl.layer()), 16384u);
  // 2 neurons of 8187 groups: 2 x 8191 = 16382 words, kept.
  OneLayer plain(LayerType::FullyConnected, dense_params(2, 1), 1, 1, 8187 * 32, 1);
  EXPECT_EQ(v1::get_fnp_sram_size(plain.layer()), 16382u);
}

TEST(V1FnpRam, WeightPlanesAndNeuronWords) {
  // 4-bit weights, 40 inputs: 3 planes, 2 groups, blocks of 6, rows of 16.
  auto w = dense_weights(2, 40);
  put(*w, 0, 33, -5);
  put(*w, 1, 0, 7);
  const auto ram = v1::format_fnp_ram(*w, *int32s({-1, 524287}), *int32s({16, 0xFFFFF}), 4, true);
  std::vector<uint32_t> expected(32, 0);
  expected[0] = 0xFFFFF;  // threshold -1
  expected[1] = 16;
  expected[13] = expected[15] = 0x2;  // |-5| bits 0 and 2, input 33 at bit 1 of the negative group 1
  expected[16] = 0x7FFFF;
  expected[17] = 0xFFFFF;
  expected[20] = expected[21] = expected[22] = 0x1;  // 7 in the positive block, input 0
  EXPECT_EQ(ram, expected);
}

TEST(V1FnpRam, PolarityBlocksAndActivation) {
  struct Case {
    int bits;
    int8_t weight;
    bool activation;
    std::vector<uint32_t> row;  // threshold, step, 2 learning words, blocks
  };
  const Case cases[] = {
      {2, 1, true, {5, 32, 0, 0, 0x4, 0}},
      {2, -1, true, {5, 32, 0, 0, 0, 0x4}},
      {2, 0, true, {5, 32, 0, 0, 0, 0}},
      {2, 2, true, {5, 32, 0, 0, 0, 0}},  // beyond the single plane: not stored
      {1, 1, true, {5, 32, 0, 0, 0x4}},
      {1, 1, false, {0x80000, 0, 0, 0, 0x4}},  // no activation: threshold and step ignored
  };
  for (const Case& c : cases) {
    auto w = dense_weights(1, 3);
    put(*w, 0, 2, c.weight);
    EXPECT_EQ(v1::format_fnp_ram(*w, *int32s({5}), *int32s({32}), c.bits, c.activation), c.row)
        << c.bits << " " << int{c.weight};
  }
  // Without activation the thresholds are not even looked at.
  auto w = dense_weights(1, 3);
  auto floats = Dense::create(TensorType::float32, Shape{1}, Dense::Layout::RowMajor);
  EXPECT_EQ(v1::format_fnp_ram(*w, *floats, *floats, 1, false), (std::vector<uint32_t>{0x80000, 0, 0, 0, 0}));
}

TEST(V1FnpRam, Failures) {
  auto w = dense_weights(1, 3);
  const auto ram = [&](int32_t threshold, int32_t t16) {
    return v1::format_fnp_ram(*w, *int32s({threshold}), *int32s({t16}), 2, true);
  };
  EXPECT_EQ(ram(-524288, 0)[0], 0x80000u);
  EXPECT_EQ(ram(0, 65536)[1], 65536u);  // act_step 4096
  expect_error<std::runtime_error>([&] { ram(-524289, 0); }, "-524289 cannot fit in a 20 bits signed integer.");
  expect_error<std::runtime_error>([&] { ram(524288, 0); }, "524288 cannot fit in a 20 bits signed integer.");
  expect_error<v1::FnpError>([&] { ram(0, 0x100000); },
                             "Backend hardware(FullyConnected): act_step should be between 0 and 65535. Receives "
                             "act_step 65536.");
  EXPECT_THROW(v1::format_fnp_ram(*dense_weights(2, 3), *int32s({0}), *int32s({0}), 2, true),
               std::invalid_argument);  // fewer thresholds than neurons
  // A negative 1-bit weight has no place in its row.
  put(*w, 0, 1, -1);
  expect_error<v1::FnpError>([&] { v1::format_fnp_ram(*w, *int32s({0}), *int32s({0}), 1, true); },
                             "Backend hardware(FullyConnected): 1-bit weights should be 0 or 1. Receives weight -1.");
  auto i32 = Dense::create(TensorType::int32, Shape{1, 3, 1, 1}, Dense::Layout::ColMajor);
  expect_error<std::runtime_error>([&] { v1::format_fnp_ram(*i32, *int32s({0}), *int32s({0}), 1, true); },
                                   "Wrong requested type a for a tensor of type int32.");
}

TEST(V1FnpRegisters, ImagesOnFnp3AndFnp2) {
  const testing::FakeDevice device = v1test::v1_device(KX400_v1, hw::Ident(0, 1, 0));
  OneLayer layer(LayerType::FullyConnected, dense_params(10, 2), 4, 4, 8, 2);
  std::map<size_t, uint32_t> expected = {
      {1, 0x01500070},   // FNP, one NP to NP route, CNP4FNP 1, single buffer
      {3, 0x03019081},   // layer 3, one NP, activation, 2-bit activations, 2-bit weights and inputs
      {10, 0x00040004},  // input 4 x 4
      {11, 0x00010000},  // 16 pixels
      {14, 0x80000004},  // 128 inputs in 4 words
      {15, 10},          // units
      {16, 0x20000000},  // activation
      {17, 0x00100078},  // 120 words in one block
      {44, 0x06080000},
      {45, 0xFF000303},
      {46, 0x00000101},
      {47, 0x00000302},
  };
  map_dense(layer.layer(), fnp(hw::Type::FNP3));
  auto images = v1::dense_layer_registers(device, layer.layer(), false, nullptr, false, false);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(changed(images.at(kFnp)), expected);

  map_dense(layer.layer(), fnp(hw::Type::FNP2));
  images = v1::dense_layer_registers(device, layer.layer(), false, nullptr, true, false);
  expected[1] = 0x00700070;  // FNP2: route 3, no CNP4FNP
  expected.erase(17);
  expected[49] = 0x00010001;  // the configuration DMA at row 1, column 0, NP 0
  expected[2] = 0x80;         // input spikes
  EXPECT_EQ(changed(images.at(kFnp)), expected);
}

TEST(V1FnpRegisters, FieldsAndLimits) {
  const testing::FakeDevice device = v1test::v1_device();
  const auto registers = [&](const Params& params, uint32_t w, uint32_t h, uint32_t c, int bits,
                             const hw::Component& component) {
    OneLayer layer(LayerType::FullyConnected, params, w, h, c, bits);
    map_dense(layer.layer(), component);
    return v1::dense_layer_registers(device, layer.layer(), false, nullptr, false, false).at(kFnp);
  };
  // 2-bit inputs, 4-bit weights, 2-bit activations, layer 3.
  EXPECT_EQ(registers(dense_params(4, 4), 2, 2, 2, 2, fnp(hw::Type::FNP3))[3], 0x030190A1u);
  // 100 neurons of 9472 1-bit inputs: 30000 words in two blocks.
  EXPECT_EQ(registers(dense_params(100, 1), 1, 1, 9472, 1, fnp(hw::Type::FNP3))[17], 0x00207530u);
  EXPECT_EQ(registers(dense_params(4, 1), 1, 2047, 1, 1, fnp(hw::Type::FNP3))[10] & 0x7FF, 2047u);
  expect_error<std::runtime_error>(
      [&] { registers(dense_params(4, 1), 1, 2048, 1, 1, fnp(hw::Type::FNP3)); },
      "Attempted to write value 2048 into a 11-bit field, which will cause an overflow.");
  // The single-buffer flag: 4-bit inputs need it, narrower ones mirror it in bit 22.
  for (int bits : {1, 2}) {
    EXPECT_EQ(registers(dense_params(4, 1), 2, 2, 2, bits, fnp(hw::Type::FNP3, false))[1] & (1u << 22), 0u);
    EXPECT_NE(registers(dense_params(4, 1), 2, 2, 2, bits, fnp(hw::Type::FNP3, true))[1] & (1u << 22), 0u);
  }
  expect_error<std::invalid_argument>(
      [&] { registers(dense_params(4, 1), 2, 2, 2, 4, fnp(hw::Type::FNP3, false)); },
      "4-bit FNP inputs require single buffer mode.");
}

TEST(V1FnpRegisters, MappingWithoutComponents) {
  const testing::FakeDevice device = v1test::v1_device();
  OneLayer layer(LayerType::FullyConnected, dense_params(4, 1), 2, 2, 2, 1);
  map_layer(layer.layer(), {});
  EXPECT_THROW(v1::dense_layer_registers(device, layer.layer(), false, nullptr, false, false), std::out_of_range);
  EXPECT_THROW(v1::record_program_dense_layer(device, layer.layer(), nullptr, false, false, {}, false),
               std::out_of_range);
}

// A 10-unit layer over 4 x 4 x 8 2-bit inputs with a few weights set.
struct DenseRecord {
  testing::FakeDevice device = v1test::v1_device();
  OneLayer layer{LayerType::FullyConnected, dense_params(10, 2), 4, 4, 8, 2};

  explicit DenseRecord(hw::Type type) {
    map_dense(layer.layer(), fnp(type));
    edit_variable(layer.layer(), "weights", [](Dense& w) {
      put(w, 0, 0, 1);
      put(w, 9, 127, -1);
    });
  }
  std::vector<uint32_t> regs() {
    return v1::dense_layer_registers(device, layer.layer(), false, nullptr, false, false).at(kFnp);
  }
  // The FNP memory read back: per neuron its threshold, its step in
  // sixteenths and its 128 2-bit weights, as the layer holds them.
  void expect_ram(const std::vector<uint32_t>& ram) {
    ASSERT_EQ(ram.size(), 120u);
    const auto& vars = layer.layer().variables();
    const Dense& w = *vars.get("weights");
    const auto rows = decoded::v1::fnp_rows(ram, 10, 128, 2);
    for (uint32_t n = 0; n < 10; ++n) {
      EXPECT_EQ(rows[n].threshold, vars.get("threshold")->data<int32_t>()[n]);
      EXPECT_EQ(rows[n].step, static_cast<uint32_t>(std::floor(16 * vars.get("act_step")->data<float>()[n])));
      for (uint32_t i = 0; i < 128; ++i) {
        ASSERT_EQ(rows[n].weights[i], w.data<int8_t>()[n * w.strides()[0] + i * w.strides()[1]]) << n << "," << i;
      }
    }
  }
};

TEST(V1FnpRecord, Fnp3HoldsTheImageInATrack) {
  DenseRecord f(hw::Type::FNP3);
  const auto record = v1::record_program_dense_layer(f.device, f.layer.layer(), nullptr, false, false, {}, false);
  const auto ram = [&](const std::vector<uint32_t>& words) {
    f.expect_ram(words);
    EXPECT_EQ(words[4], 1u);
    EXPECT_EQ(words[108 + 4 + 4 + 3], 0x80000000u);  // neuron 9, negative block, input 127
  };
  expect_tracks(*record, {{{kFnp, v1::target::NpRegisters, 0, f.regs()}, {kFnp, v1::target::FnpRam, 0, {}, ram}}});
  EXPECT_EQ(record->fnp2_filters_track, nullptr);
}

TEST(V1FnpRecord, Fnp2HoldsTheImageInItsFiltersTrack) {
  DenseRecord f(hw::Type::FNP2);
  const auto record = v1::record_program_dense_layer(f.device, f.layer.layer(), nullptr, false, false, {}, false);
  expect_tracks(*record, {{{kFnp, v1::target::NpRegisters, 0, f.regs()}}});
  ASSERT_NE(record->fnp2_filters_track, nullptr);
  EXPECT_EQ(record->fnp2_filters_track->ident, kFnp);
  f.expect_ram(record->fnp2_filters_track->words);
}

TEST(V1FnpRecord, ExcludedRegistersOnlyAndLargeImages) {
  DenseRecord f(hw::Type::FNP3);
  const Layer& layer = f.layer.layer();
  const auto excluded = v1::record_program_dense_layer(f.device, layer, nullptr, false, false, {kFnp}, false);
  EXPECT_TRUE(excluded->tracks.empty());
  EXPECT_EQ(excluded->fnp2_filters_track, nullptr);
  const auto registers_only = v1::record_program_dense_layer(f.device, layer, nullptr, false, false, {}, true);
  expect_tracks(*registers_only, {{{kFnp, v1::target::NpRegisters, 0, f.regs()}}});

  // An image of 16383 words needs the XL header: a track of its own.
  OneLayer xl(LayerType::FullyConnected, dense_params(127, 1), 1, 1, 4000, 1);
  map_dense(xl.layer(), fnp(hw::Type::FNP3));
  const auto record = v1::record_program_dense_layer(f.device, xl.layer(), nullptr, false, false, {}, false);
  ASSERT_EQ(record->tracks.size(), 2u);
  EXPECT_EQ(record->tracks[0].words.size(), 52u);
  EXPECT_EQ(record->tracks[1].words.size(), 2u + 16384u);
}

}  // namespace
}  // namespace lumeq
