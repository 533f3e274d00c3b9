// The post-processing tail of convolution and matmul layers run as one pass:
// the same bytes as the layer's nodes run one by one, for every layer type
// that fuses, every output width and instruction-set path; a worked example
// of the whole tail; refusals that stay the nodes' own.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/sw_sequence.h"
#include "model_reference.h"
#include "ops_test_util.h"

namespace lumeq {
namespace {

using namespace reference;
using Samples = std::vector<std::shared_ptr<const Tensor>>;

sw::LayerSetup node_by_node() {
  sw::LayerSetup setup = sw::LayerSetup::standard();
  setup.fused = nullptr;
  return setup;
}

// Every sample's result: element type, shape and bytes.
struct Result {
  TensorType type;
  Shape shape;
  std::vector<char> data;
  bool operator==(const Result& o) const { return type == o.type && shape == o.shape && data == o.data; }
};

std::vector<Result> run(const std::vector<std::shared_ptr<Layer>>& layers, sw::LayerSetup setup,
                        const Samples& samples) {
  sw::Sequence sequence(layers, std::move(setup));
  std::vector<Result> out;
  for (const auto& result : sequence.forward_samples(samples, nullptr)) {
    const auto dense = Tensor::ensure_dense(result);
    out.push_back({dense->type(), dense->dimensions(), bytes(*dense)});
  }
  return out;
}

Samples random_samples(uint32_t count, uint32_t w, uint32_t h, uint32_t c, std::mt19937* gen) {
  Samples samples;
  for (uint32_t n = 0; n < count; ++n) {
    samples.push_back(uint8_samples(Shape{w, h, c}, gen));
  }
  return samples;
}

// Fused and node by node give the same results at every instruction-set
// path, on one thread and on all.
void expect_same_as_nodes(const std::vector<std::shared_ptr<Layer>>& layers, const Samples& samples) {
  test::for_each_isa([&](auto) {
    const std::vector<Result> nodes = run(layers, node_by_node(), samples);
    for (const int threads : {1, testing::max_thread_count()}) {
      testing::set_thread_count(threads);
      EXPECT_TRUE(run(layers, sw::LayerSetup::standard(), samples) == nodes) << threads << " threads";
    }
    testing::set_thread_count(testing::max_thread_count());
  });
}

using Ranges = std::map<std::string, std::pair<int, int>>;

struct Case {
  const char* name;
  LayerType type;
  Params params;
  Ranges ranges = {};  // over the common ones
};

Params with(Params base, const Params& more) {
  for (const auto& [key, value] : more) base[key] = value;
  return base;
}

const Params kConv = {{"kernel_size", 3}, {"kernel_stride", 1}, {"padding", 1}, {"pool_type", 0},
                      {"pool_size", -1},  {"pool_stride", -1},  {"activation", 1}, {"output_bits", 8},
                      {"buffer_bits", 20}, {"post_op_buffer_bits", 16}};

// Narrow working widths and small ReLU tops so that every step saturates or
// clips some elements.
const Ranges kRanges = {
    {"weights", {-128, 127}},      {"input_shift", {0, 3}},    {"bias", {-128, 127}}, {"bias_shift", {0, 9}},
    {"output_scales", {0, 9}},     {"output_shift", {-12, 2}}, {"max_value", {0, 255}},
    {"max_value_shift", {0, 10}}};

TEST(FusedTail, SameBytesAsTheNodesForEveryLayerWidthAndPath) {
  const Params pool = {{"pool_type", 1}, {"pool_size", 2}, {"pool_stride", 2}};
  const std::vector<Case> cases = {
      {"conv, max pooling, 4-bit", LayerType::Conv2D, with(kConv, with(pool, {{"filters", 7}, {"output_bits", 4}}))},
      {"conv 1x1, 16-bit, no ReLU", LayerType::Conv2D,
       with(kConv, {{"filters", 9}, {"kernel_size", 1}, {"activation", 0}, {"output_bits", 16}})},
      {"depthwise stride 2, 8-bit", LayerType::DepthwiseConv2D, with(kConv, {{"kernel_stride", 2}})},
      {"depthwise, max pooling, 32-bit", LayerType::DepthwiseConv2D, with(kConv, with(pool, {{"output_bits", 32}}))},
      {"transposed", LayerType::Conv2DTranspose,
       {{"filters", 4}, {"kernel_size", 3}, {"output_bits", 8}, {"buffer_bits", 12}, {"activation", 1}}},
      {"depthwise transposed", LayerType::DepthwiseConv2DTranspose,
       {{"kernel_size", 4}, {"output_bits", 5}, {"buffer_bits", 12}, {"activation", 0}}},
      {"dense, 4-bit", LayerType::Dense1D,
       {{"units", 21}, {"activation", 1}, {"output_bits", 4}, {"buffer_bits", 18}, {"post_op_buffer_bits", 14}}},
      // Inputs shifted to the top of the int32 range: sums and biased sums
      // saturate at its bounds.
      {"dense, 32-bit sums", LayerType::Dense1D,
       {{"units", 12}, {"activation", 0}, {"output_bits", 8}, {"buffer_bits", 32}, {"post_op_buffer_bits", 32}},
       {{"input_shift", {22, 24}}, {"bias_shift", {20, 24}}, {"output_shift", {-31, -24}}}},
      // Unit scales and right shifts only: the steps fold into one clamp,
      // addition and shift, whose bounds must land where each step's would.
      {"conv, unit scales, 4-bit", LayerType::Conv2D, with(kConv, {{"filters", 19}, {"output_bits", 4}}),
       {{"output_scales", {1, 1}}, {"output_shift", {-12, 0}}}},
      {"depthwise, unit scales, no ReLU, 8-bit", LayerType::DepthwiseConv2D,
       with(kConv, {{"activation", 0}}), {{"output_scales", {1, 1}}, {"output_shift", {-9, 0}}}},
      // A kernel narrower than the sums: its saturation comes before the
      // bias, which moves the saturated values back into range.
      {"conv, 12-bit kernel, 20-bit sums", LayerType::Conv2D,
       with(kConv, {{"filters", 17}, {"buffer_bits", 12}, {"post_op_buffer_bits", 20}, {"output_bits", 8}}),
       {{"bias_shift", {8, 12}}, {"max_value_shift", {8, 12}}}},
      {"depthwise, 12-bit kernel, unit scales", LayerType::DepthwiseConv2D,
       with(kConv, {{"buffer_bits", 12}, {"post_op_buffer_bits", 20}, {"output_bits", 4}}),
       {{"bias_shift", {8, 12}}, {"max_value_shift", {8, 12}}, {"output_scales", {1, 1}}, {"output_shift", {-12, 0}}}},
      {"dense, unit scales, 32-bit sums", LayerType::Dense1D,
       {{"units", 12}, {"activation", 1}, {"output_bits", 8}, {"buffer_bits", 32}, {"post_op_buffer_bits", 32}},
       {{"input_shift", {22, 24}}, {"bias_shift", {20, 24}}, {"output_scales", {1, 1}},
        {"max_value_shift", {20, 24}}, {"output_shift", {-31, -20}}}},
  };
  std::mt19937 gen(31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = Model::create();
    auto input = input_data(9, 7, 5);
    auto layer = make(c.type, c.params, "layer");
    model->add(input);
    model->add(layer);
    Ranges ranges = kRanges;
    for (const auto& [name, range] : c.ranges) ranges[name] = range;
    randomize(*layer, ranges, &gen);
    const Samples samples = random_samples(11, 9, 7, 5, &gen);
    expect_same_as_nodes({input, layer}, samples);
  }
}

// One layer over an image, its variables drawn from `ranges` over the
// common ones.
struct ImageCase {
  const char* name;
  LayerType type;
  uint32_t width, height, channels;
  Params params;
  Ranges ranges = {};
};

// Random images and two that take the kernels' other paths: zeros only, and
// a single value (the scatter).
void expect_same_as_nodes_on(const ImageCase& e, std::mt19937* gen) {
  SCOPED_TRACE(e.name);
  auto input = input_data(e.width, e.height, e.channels);
  auto layer = make(e.type, e.params, "layer");
  auto model = Model::create();
  model->add(input);
  model->add(layer);
  Ranges ranges = kRanges;
  for (const auto& [name, range] : e.ranges) ranges[name] = range;
  randomize(*layer, ranges, gen);
  Samples samples = random_samples(5, e.width, e.height, e.channels, gen);
  const Shape shape{e.width, e.height, e.channels};
  std::shared_ptr<Dense> zeros = Dense::create(TensorType::uint8, shape, Dense::Layout::RowMajor);
  std::shared_ptr<Dense> sparse = Dense::create(TensorType::uint8, shape, Dense::Layout::RowMajor);
  sparse->data<uint8_t>()[sparse->size() / 2] = 200;
  samples.push_back(zeros);
  samples.push_back(sparse);
  expect_same_as_nodes({input, layer}, samples);
}

// The kernel writes the tail's results a column at a time: images and
// filter counts at the edges of its register and tile blocks, and inputs
// that take its other paths (zeros only, sparse ones for the scatter, values
// beyond 16 bits whose products take two passes).
TEST(FusedTail, KernelColumnsAtTileEdges) {
  const Params unit = {{"output_bits", 4}};
  const Ranges unit_scales = {{"output_scales", {1, 1}}, {"output_shift", {-12, 0}}};
  const std::vector<ImageCase> edges = {
      {"one output pixel, 1x1, 33 filters", LayerType::Conv2D, 1, 1, 6,
       with(kConv, {{"kernel_size", 1}, {"filters", 33}})},
      {"one output pixel, 3x3", LayerType::Conv2D, 1, 1, 3, with(kConv, {{"filters", 5}}), unit_scales},
      {"odd width, 64 filters", LayerType::Conv2D, 5, 3, 4, with(kConv, {{"filters", 64}, {"kernel_size", 1}}),
       unit_scales},
      {"odd width, 70 filters, stride 2", LayerType::Conv2D, 7, 19, 3,
       with(kConv, {{"filters", 70}, {"kernel_stride", 2}})},
      {"16 filters, tall column", LayerType::Conv2D, 3, 37, 8, with(kConv, {{"filters", 16}, {"kernel_size", 1}})},
      {"16-bit results, 21 filters", LayerType::Conv2D, 3, 5, 4,
       with(kConv, {{"filters", 21}, {"kernel_size", 1}, {"output_bits", 16}}), unit_scales},
      {"depthwise, 32-bit results", LayerType::DepthwiseConv2D, 3, 3, 21, with(kConv, {{"output_bits", 32}}),
       unit_scales},
      {"depthwise, one output pixel", LayerType::DepthwiseConv2D, 1, 1, 37, kConv, unit_scales},
      // SameUpper 3/3 windows on an odd map: the last column and row, and
      // the padding after them, unread.
      {"conv, SameUpper 3/3 max pooling, odd map", LayerType::Conv2D, 9, 9, 4,
       with(kConv, {{"filters", 16}, {"padding", 2}, {"pool_type", 1}, {"pool_size", 3}, {"pool_stride", 3}})},
      {"depthwise, SameUpper 3/3 max pooling, odd map", LayerType::DepthwiseConv2D, 33, 33, 16,
       with(kConv, {{"padding", 2}, {"pool_type", 1}, {"pool_size", 3}, {"pool_stride", 3}})},
      {"depthwise, 37 channels, odd width", LayerType::DepthwiseConv2D, 5, 11, 37, with(kConv, unit)},
      {"depthwise, 32 channels, stride 2", LayerType::DepthwiseConv2D, 9, 9, 32, with(kConv, {{"kernel_stride", 2}}),
       unit_scales},
      {"conv, inputs beyond 16 bits", LayerType::Conv2D, 3, 5, 4, with(kConv, {{"filters", 9}, {"buffer_bits", 32}}),
       {{"input_shift", {8, 10}}}},
      {"depthwise, inputs beyond 16 bits", LayerType::DepthwiseConv2D, 4, 5, 20,
       with(kConv, {{"buffer_bits", 32}, {"post_op_buffer_bits", 32}}), {{"input_shift", {8, 10}}}},
      // Unshifted inputs stay within a byte: the depthwise kernel's byte forms.
      {"depthwise, byte inputs, 37 channels", LayerType::DepthwiseConv2D, 11, 6, 37, with(kConv, unit),
       {{"input_shift", {0, 0}}, {"output_scales", {1, 1}}, {"output_shift", {-12, 0}}}},
      {"depthwise, byte inputs, 32 channels, 16-bit", LayerType::DepthwiseConv2D, 13, 9, 32,
       with(kConv, {{"output_bits", 16}}), {{"input_shift", {0, 0}}, {"output_scales", {1, 1}}}},
  };
  std::mt19937 gen(5);
  for (const ImageCase& e : edges) {
    expect_same_as_nodes_on(e, &gen);
  }
}

// A max-pooling layer pools its sums in the kernel, before the
// post-processing: pools of 2 and 3, strides 1 to 3, both paddings, odd images, one window over a whole image, every output
// width, zero, unit and mixed scales, and inputs that take the kernels'
// other paths (zeros only, one value, values beyond 16 bits).
TEST(FusedTail, MaxPoolingInTheKernel) {
  const auto pool = [](int size, int stride, int padding, Params more) {
    Params p = with(kConv, {{"pool_type", 1}, {"pool_size", size}, {"pool_stride", stride}, {"padding", padding}});
    return with(p, more);
  };
  const Ranges unit_scales = {{"output_scales", {1, 1}}, {"output_shift", {-12, 0}}};
  const std::vector<ImageCase> cases = {
      {"conv, 2x2/2, valid, 4-bit", LayerType::Conv2D, 9, 7, 5, pool(2, 2, 0, {{"filters", 7}, {"output_bits", 4}})},
      {"conv, 3x3/2, same, 8-bit", LayerType::Conv2D, 11, 9, 3, pool(3, 2, 1, {{"filters", 20}})},
      {"conv, 3x3/1, same, 16-bit, unit scales", LayerType::Conv2D, 7, 6, 4,
       pool(3, 1, 1, {{"filters", 9}, {"output_bits", 16}}), unit_scales},
      {"conv, 2x2/1, valid, 32-bit, no ReLU", LayerType::Conv2D, 5, 8, 6,
       pool(2, 1, 0, {{"filters", 33}, {"output_bits", 32}, {"activation", 0}})},
      {"conv, 3x3/3, same, zero scales", LayerType::Conv2D, 10, 10, 3, pool(3, 3, 1, {{"filters", 16}}),
       {{"output_scales", {0, 0}}}},
      {"conv, 3x3/3, valid, stride 2 kernel", LayerType::Conv2D, 13, 11, 4,
       pool(3, 3, 0, {{"filters", 5}, {"kernel_stride", 2}})},
      {"conv, 1x1 kernel, 2x2/2, same, odd image, 70 filters", LayerType::Conv2D, 7, 5, 8,
       pool(2, 2, 1, {{"filters", 70}, {"kernel_size", 1}}), unit_scales},
      {"conv, one window over the whole image", LayerType::Conv2D, 7, 7, 3, pool(5, 5, 0, {{"filters", 11}})},
      {"conv, 12-bit kernel, 20-bit sums", LayerType::Conv2D, 9, 9, 4,
       pool(2, 2, 1, {{"filters", 17}, {"buffer_bits", 12}, {"post_op_buffer_bits", 20}}),
       {{"bias_shift", {8, 12}}, {"max_value_shift", {8, 12}}}},
      {"conv, inputs beyond 16 bits", LayerType::Conv2D, 6, 7, 4,
       pool(3, 2, 1, {{"filters", 9}, {"buffer_bits", 32}, {"post_op_buffer_bits", 32}}),
       {{"input_shift", {8, 10}}}},
      {"depthwise, 2x2/2, valid, 8-bit", LayerType::DepthwiseConv2D, 9, 7, 37, pool(2, 2, 0, {})},
      {"depthwise, 3x3/2, same, 4-bit, unit scales", LayerType::DepthwiseConv2D, 11, 13, 20,
       pool(3, 2, 1, {{"output_bits", 4}}), unit_scales},
      {"depthwise, 3x3/1, valid, 32-bit, stride 2 kernel", LayerType::DepthwiseConv2D, 13, 9, 16,
       pool(3, 1, 0, {{"output_bits", 32}, {"kernel_stride", 2}})},
      {"depthwise, 3x3/3, same, 16-bit, zero scales", LayerType::DepthwiseConv2D, 8, 8, 5,
       pool(3, 3, 1, {{"output_bits", 16}}), {{"output_scales", {0, 0}}}},
      {"depthwise, inputs beyond 16 bits", LayerType::DepthwiseConv2D, 7, 6, 20,
       pool(3, 2, 1, {{"buffer_bits", 32}, {"post_op_buffer_bits", 32}}), {{"input_shift", {8, 10}}}},
      {"depthwise, byte inputs, 3x3/2, same", LayerType::DepthwiseConv2D, 11, 13, 20, pool(3, 2, 1, {}),
       {{"input_shift", {0, 0}}}},
  };
  std::mt19937 gen(17);
  for (const ImageCase& p : cases) {
    expect_same_as_nodes_on(p, &gen);
  }
}

template <typename T>
void set_values(Layer& layer, const std::string& name, const std::vector<int>& values) {
  std::shared_ptr<Dense> t = static_cast<LayerImpl&>(layer).variables_impl().get(name);
  ASSERT_EQ(t->size(), values.size()) << name;
  for (size_t i = 0; i < values.size(); ++i) t->data<T>()[i] = static_cast<T>(values[i]);
}

// Input (3, 5) into 3 units, 10-bit post-processing, ReLU, 4-bit output:
//   accumulators     3*10+5*4 = 50,   3*-20+5*1 = -55,  3*100+5*60 = 600
//   + bias << shift  50+(7<<2) = 78,  -55+0 = -55,      600-1 = 599 -> 511
//   ReLU, tops       60, 127, 255<<1 = 510: 60, 0, 510
//   x scale (10 bit) 180, 0, 510
//   rounded shift    (180+8)>>4 = 11, 0, (510+16)>>5 = 16 -> 15 (unsigned
//                    4-bit clamp)
// With the third scale 2 and shift -6: 1020 saturates to 511 and
// (511+32)>>6 = 8 (unsaturated, 1020 would give 16, clamped to 15).
struct WorkedDense {
  std::shared_ptr<Layer> input = input_data(1, 1, 2);
  std::shared_ptr<Layer> dense = make(LayerType::Dense1D,
                                      {{"units", 3}, {"activation", 1}, {"output_bits", 4}, {"buffer_bits", 32},
                                       {"post_op_buffer_bits", 10}},
                                      "dense");
  std::unique_ptr<Model> model = Model::create();
  Samples samples;

  WorkedDense() {
    model->add(input);
    model->add(dense);
    set_values<int8_t>(*dense, "weights", {10, -20, 100, 4, 1, 60});
    set_values<int8_t>(*dense, "bias", {7, 0, -1});
    set_values<uint8_t>(*dense, "bias_shift", {2, 0, 0});
    set_values<uint8_t>(*dense, "max_value", {60, 127, 255});
    set_values<uint8_t>(*dense, "max_value_shift", {0, 0, 1});
    set_values<uint8_t>(*dense, "output_scales", {3, 1, 1});
    set_values<int8_t>(*dense, "output_shift", {-4, 0, -5});
    auto x = Dense::create(TensorType::uint8, Shape{1, 1, 2}, Dense::Layout::RowMajor);
    x->data<uint8_t>()[0] = 3;
    x->data<uint8_t>()[1] = 5;
    samples.push_back(std::move(x));
  }

  std::vector<int> outputs(sw::LayerSetup setup) const {
    sw::Sequence sequence({input, dense}, std::move(setup));
    return outputs(sequence);
  }

  std::vector<int> outputs(sw::Sequence& sequence) const {
    const auto results = sequence.forward_samples(samples, nullptr);
    const auto out = Tensor::ensure_dense(results[0]);
    EXPECT_EQ(out->type(), TensorType::uint8);
    return {out->data<uint8_t>(), out->data<uint8_t>() + out->size()};
  }
};

// One sequence throughout: what it keeps between runs follows the variables
// changed in place.
TEST(FusedTail, WorkedExampleOfTheWholeTail) {
  WorkedDense worked;
  sw::Sequence sequence({worked.input, worked.dense}, sw::LayerSetup::standard());
  EXPECT_EQ(worked.outputs(sequence), (std::vector<int>{11, 0, 15}));
  set_values<uint8_t>(*worked.dense, "output_scales", {3, 1, 2});
  set_values<int8_t>(*worked.dense, "output_shift", {-4, 0, -6});
  EXPECT_EQ(worked.outputs(sequence), (std::vector<int>{11, 0, 8}));
  EXPECT_EQ(worked.outputs(node_by_node()), (std::vector<int>{11, 0, 8}));
  // Bias -50 << 2 on the first unit: 50-200 = -150, ReLU 0.
  set_values<int8_t>(*worked.dense, "bias", {-50, 0, -1});
  EXPECT_EQ(worked.outputs(sequence), (std::vector<int>{0, 0, 8}));
  // Third top 20 << 1 = 40: 511 -> 40, x2 = 80, (80+32)>>6 = 1.
  set_values<uint8_t>(*worked.dense, "max_value", {60, 127, 20});
  EXPECT_EQ(worked.outputs(sequence), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(worked.outputs(node_by_node()), (std::vector<int>{0, 0, 1}));
}

// A 1x1 convolution of weight -2 over a (6, 2, 1) image, bias 5 << 1, max
// pooling 2x2 stride 2, ReLU top 9, scale 3 and shift -2, 4-bit output:
//   window 0: 3 7 1 4 -> sums -6 -14 -2 -8 -> +10: 4 -4 8 2 -> max 8
//             ReLU 8, x3 = 24, (24 + 2) >> 2 = 6
//   window 1: 0 9 2 6 -> 0 -18 -4 -12 -> 10 -8 6 -2 -> max 10
//             ReLU top 9, x3 = 27, (27 + 2) >> 2 = 7
//   window 2: 9 8 7 9 -> -18 -16 -14 -18 -> -8 -6 -4 -8 -> max -4
//             ReLU 0, 0
TEST(FusedTail, WorkedExampleOfAPooledTail) {
  auto input = input_data(6, 2, 1);
  auto conv = make(LayerType::Conv2D,
                   with(kConv, {{"kernel_size", 1}, {"filters", 1}, {"padding", 0}, {"pool_type", 1},
                                {"pool_size", 2}, {"pool_stride", 2}, {"output_bits", 4}}),
                   "conv");
  auto model = Model::create();
  model->add(input);
  model->add(conv);
  set_values<int8_t>(*conv, "weights", {-2});
  set_values<uint8_t>(*conv, "input_shift", {0});
  set_values<int8_t>(*conv, "bias", {5});
  set_values<uint8_t>(*conv, "bias_shift", {1});
  set_values<uint8_t>(*conv, "max_value", {9});
  set_values<uint8_t>(*conv, "max_value_shift", {0});
  set_values<uint8_t>(*conv, "output_scales", {3});
  set_values<int8_t>(*conv, "output_shift", {-2});
  std::shared_ptr<Dense> x = Dense::create(TensorType::uint8, Shape{6, 2, 1}, Dense::Layout::RowMajor);
  const std::vector<uint8_t> pixels = {3, 7, 1, 4, 0, 9, 2, 6, 9, 8, 7, 9};  // (x, y) with y fastest
  std::copy(pixels.begin(), pixels.end(), x->data<uint8_t>());
  for (sw::LayerSetup setup : {sw::LayerSetup::standard(), node_by_node()}) {
    sw::Sequence sequence({input, conv}, std::move(setup));
    const auto out = Tensor::ensure_dense(sequence.forward_samples(Samples{x}, nullptr)[0]);
    ASSERT_EQ(out->type(), TensorType::uint8);
    EXPECT_EQ(out->dimensions(), (Shape{3, 1, 1}));
    const std::vector<int> values(out->data<uint8_t>(), out->data<uint8_t>() + out->size());
    EXPECT_EQ(values, (std::vector<int>{6, 7, 0}));
  }
}

// Variables declared again (new tensors under the same names) between two
// runs of one sequence are read by the next run, fused or node by node:
//   third top 20 << 1 = 40: 511 -> 40, (40+16)>>5 = 1
//   weights (1 0 0 / 0 0 0): 3+28 = 31, x3 = 93, (93+8)>>4 = 6; 0; -1 -> 0
TEST(FusedTail, VariablesDeclaredAgainAreSeen) {
  for (sw::LayerSetup setup : {sw::LayerSetup::standard(), node_by_node()}) {
    WorkedDense worked;
    VariablesImpl& vars = static_cast<LayerImpl&>(*worked.dense).variables_impl();
    auto redeclare = [&](const std::string& name, TensorType type) {
      vars.add_variable(name, type, vars.get(name)->dimensions(), Dense::Layout::RowMajor);
    };
    sw::Sequence sequence({worked.input, worked.dense}, setup);
    EXPECT_EQ(worked.outputs(sequence), (std::vector<int>{11, 0, 15}));
    redeclare("max_value", TensorType::uint8);
    set_values<uint8_t>(*worked.dense, "max_value", {60, 127, 20});
    EXPECT_EQ(worked.outputs(sequence), (std::vector<int>{11, 0, 1}));
    redeclare("weights", TensorType::int8);
    set_values<int8_t>(*worked.dense, "weights", {1, 0, 0, 0, 0, 0});
    EXPECT_EQ(worked.outputs(sequence), (std::vector<int>{6, 0, 0}));
  }
}

// What the one pass cannot take goes to the nodes, whose refusal is seen.
TEST(FusedTail, RefusalsAreTheNodesOwn) {
  WorkedDense worked;
  set_values<int8_t>(*worked.dense, "output_shift", {-4, -40, -5});
  for (sw::LayerSetup setup : {sw::LayerSetup::standard(), node_by_node()}) {
    try {
      worked.outputs(setup);
      ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Cannot perform a right shift higher than 31.");
    }
  }
}

}  // namespace
}  // namespace lumeq
