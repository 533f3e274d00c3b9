// A layer's chain of operations: which nodes each layer kind gets, in which
// order, and what the shared, activation and pooling steps compute.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/activation_ops.h"
#include "engine/layer_graph.h"
#include "engine/layer_setups.h"
#include "engine/pooling_ops.h"
#include "engine/setup_dense1d.h"
#include "engine/setup_first_generation.h"
#include "engine/shared_ops.h"
#include "layers/api.h"
#include "model/layer_impl.h"
#include "model/model.h"

namespace lumeq {
namespace {

using Params = std::map<std::string, int>;
using Inputs = std::vector<std::shared_ptr<const Dense>>;

// A layer of any parameters and variables, for the steps that only read
// those.
class ParamLayer final : public LayerImpl {
 public:
  ParamLayer(LayerType type, const Params& params, IpVersion ip)
      : LayerImpl(LayerParams::create(type, params), "p"), ip_(ip) {}

  IpVersion ip_version() const override { return ip_; }
  bool is_mappable_on(hw::BasicType) const override { return false; }
  bool is_splittable() const override { return false; }
  bool is_input_layer() const override { return false; }

  template <typename T>
  void set(const std::string& name, TensorType type, const Shape& shape, const std::vector<T>& values) {
    auto t = variables_impl().add_variable(name, type, shape, Dense::Layout::RowMajor);
    std::memcpy(t->buffer()->data(), values.data(), values.size() * sizeof(T));
  }

 private:
  IpVersion ip_;
};

std::shared_ptr<ParamLayer> param_layer(const Params& params, IpVersion ip = IpVersion::v2,
                                        LayerType type = LayerType::Unknown) {
  return std::make_shared<ParamLayer>(type, params, ip);
}

template <typename T>
std::shared_ptr<const Dense> tensor(TensorType type, const Shape& shape, const std::vector<T>& values) {
  std::shared_ptr<Dense> t = Dense::create(type, shape, Dense::Layout::RowMajor);
  std::memcpy(t->buffer()->data(), values.data(), values.size() * sizeof(T));
  return t;
}

std::shared_ptr<const Dense> ints(const Shape& shape, const std::vector<int32_t>& values) {
  return tensor(TensorType::int32, shape, values);
}

template <typename T>
std::vector<int64_t> values(const Dense& t) {
  const T* data = t.data<T>();
  return {data, data + t.size()};
}

// Runs the operations in order, each on the output of the one before.
std::shared_ptr<const Dense> run(const std::vector<sw::Operation>& ops, const Layer& layer,
                                 std::shared_ptr<const Dense> x) {
  for (const auto& op : ops) {
    x = op({x}, layer);
  }
  return x;
}

std::shared_ptr<const Dense> run(const sw::Graph& graph, std::shared_ptr<const Dense> x) {
  for (const auto& node : graph) {
    x = node->operation({x}, *node->layer);
  }
  return x;
}

template <typename F>
void expect_error(F&& f, const std::string& fragment) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << fragment;
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
  }
}

std::shared_ptr<Layer> make(LayerType type, const Params& params, const std::string& name) {
  const auto p = LayerParams::create(type, params);
  return Layer::create(p.get(), name);
}

// Real layers of every kind this engine runs, built in one model.
TEST(LayerGraph, NodesOfEachLayerKind) {
  auto model = Model::create();
  auto input = make(LayerType::InputData,
                    {{"input_bits", 8}, {"input_width", 2}, {"input_height", 2}, {"input_channels", 3}, {"input_signed", 0}},
                    "in");
  model->add(input);
  const Params dense = {{"units", 4}, {"output_bits", 8}, {"buffer_bits", 32}};
  auto plain = make(LayerType::Dense1D, [&] { auto p = dense; p["activation"] = 0; return p; }(), "plain");
  auto relu = make(LayerType::Dense1D, [&] { auto p = dense; p["activation"] = 1; return p; }(), "relu");
  auto lut = make(LayerType::Dense1D, [&] { auto p = dense; p["activation"] = 2; return p; }(), "lut");
  model->add(plain, {input});
  model->add(relu, {input});
  model->add(lut, {input});
  auto add = make(LayerType::Add, {{"output_bits", 8}, {"buffer_bits", 32}}, "add");
  model->add(add, {plain, relu});
  auto cat = make(LayerType::Concatenate, {}, "cat");
  model->add(cat, {add, lut});
  auto deq = make(LayerType::Dequantizer, {}, "deq");
  model->add(deq, {cat});

  // Dense1D: flatten, input shift, matmul, bias, [activation], rescale.
  const std::vector<std::pair<std::shared_ptr<Layer>, size_t>> cases = {
      {input, 0}, {plain, 5}, {relu, 6}, {lut, 6}, {add, 1}, {cat, 1}, {deq, 1}};
  for (const auto& [layer, count] : cases) {
    const sw::Graph graph = sw::get_layer_graph(layer);
    EXPECT_EQ(graph.size(), count) << layer->get_name();
    for (const auto& node : graph) {
      EXPECT_EQ(node->layer, layer);
      EXPECT_TRUE(node->operation);
    }
  }
}

TEST(LayerGraph, UnbuiltLayersFailInTheirSetUp) {
  auto conv = make(LayerType::Conv2D,
                   {{"filters", 8}, {"kernel_size", 3}, {"kernel_stride", 1}, {"padding", 0}, {"pool_type", 0},
                    {"pool_size", -1}, {"pool_stride", -1}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}},
                   "my_conv");
  auto transpose =
      make(LayerType::Conv2DTranspose,
           {{"filters", 4}, {"kernel_size", 3}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 0}}, "my_t");
  for (const auto& layer : {conv, transpose}) {
    try {
      sw::get_layer_graph(layer);
      ADD_FAILURE() << layer->get_name();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "The layer " + layer->get_name() + " is not built.");
    }
  }
  expect_error([] { sw::get_layer_graph(nullptr); }, "empty layer");
}

// A separable convolution takes its pointwise weights when it runs, from
// the layer it runs for: one without them fails then, not at set-up.
TEST(LayerGraph, SeparableConvolutionReadsItsPointwiseWeightsWhenItRuns) {
  auto model = Model::create();
  auto input = make(
      LayerType::InputData,
      {{"input_bits", 1}, {"input_width", 4}, {"input_height", 4}, {"input_channels", 2}, {"input_signed", 0}}, "in");
  auto sep = make(LayerType::SeparableConvolutional,
                  {{"kernel_width", 3}, {"kernel_height", 3}, {"padding", 1}, {"filters", 3}, {"stride_x", 1},
                   {"stride_y", 1}, {"weights_bits", 1}, {"pooling_width", -1}, {"pooling_height", -1},
                   {"pool_type", 0}, {"pooling_stride_x", -1}, {"pooling_stride_y", -1}, {"activation", 1},
                   {"act_bits", 1}},
                  "sep");
  model->add(input);
  model->add(sep, {input});
  std::vector<sw::Operation> ops;
  sw::set_separable_convolutional_operations(dynamic_cast<const SeparableConvolutional&>(*sep), &ops);
  ASSERT_EQ(ops.size(), 1u);
  const auto x = tensor<uint8_t>(TensorType::uint8, Shape{4, 4, 2}, std::vector<uint8_t>(32, 1));
  EXPECT_EQ(ops[0]({x}, *sep)->dimensions(), (Shape{4, 4, 3}));

  auto without_pointwise = param_layer({{"stride_x", 1}, {"stride_y", 1}}, IpVersion::v1);
  without_pointwise->set<int8_t>("weights", TensorType::int8, Shape{3, 3, 2, 1}, std::vector<int8_t>(18, 1));
  expect_error([&] { ops[0]({x}, *without_pointwise); }, "No such variable 'weights_pw'.");
}

// Table rows that need the concrete class cast the layer to it; a layer of
// another class is refused with the standard bad cast.
void mark_dense1d(const Dense1D&, std::vector<sw::Operation>* ops) { ops->emplace_back(); }

TEST(LayerGraph, TableAdaptersCastToTheLayerClass) {
  auto dense = make(LayerType::Dense1D, {{"units", 2}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 0}},
                    "d");
  auto concat = make(LayerType::Concatenate, {}, "c");
  std::vector<sw::Operation> ops;
  sw::with_layer_as<Dense1D, mark_dense1d>(*dense, &ops);
  EXPECT_EQ(ops.size(), 1u);
  EXPECT_THROW((sw::with_layer_as<Dense1D, mark_dense1d>(*concat, &ops)), std::bad_cast);
}

// Only the tail applies to a type without operations of its own: no
// "output_scales", no rescale, even with "output_shift".
TEST(LayerGraph, RescaleOnlyWithOutputScales) {
  auto layer = param_layer({{"output_bits", 8}, {"buffer_bits", 32}});
  layer->set<int8_t>("output_shift", TensorType::int8, Shape{1}, {0});
  EXPECT_TRUE(sw::get_layer_graph(layer).empty());
  layer->set<uint8_t>("output_scales", TensorType::uint8, Shape{1}, {1});
  EXPECT_EQ(sw::get_layer_graph(layer).size(), 1u);
}

// The rescale reads its input width from "post_op_buffer_bits", or from
// "buffer_bits" without it: 1000 * 3 saturates at 12 bits before the
// rounded shift by 4.
TEST(LayerGraph, RescaleInputWidth) {
  struct Case {
    Params params;
    std::vector<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {{{"output_bits", 32}, {"buffer_bits", 32}, {"post_op_buffer_bits", 12}}, {128, -128}},
      {{{"output_bits", 32}, {"buffer_bits", 12}}, {128, -128}},
      {{{"output_bits", 32}, {"buffer_bits", 32}}, {188, -187}},
      {{{"output_bits", 8}, {"buffer_bits", 32}}, {127, -128}},
  };
  for (const auto& c : cases) {
    auto layer = param_layer(c.params);
    layer->set<uint8_t>("output_scales", TensorType::uint8, Shape{1}, {3});
    layer->set<int8_t>("output_shift", TensorType::int8, Shape{1}, {-4});
    std::vector<sw::Operation> ops;
    sw::set_layer_scale_out_op(*layer, &ops);
    const auto out = run(ops, *layer, ints(Shape{2, 1}, {1000, -1000}));
    EXPECT_EQ(out->type() == TensorType::int8 ? values<int8_t>(*out) : values<int32_t>(*out), c.expected);
  }
}

// Input shift of a uint8 input (converted first) saturated to
// "buffer_bits", then the bias shifted by "bias_shift" and added with
// saturation to the named width.
TEST(LayerGraph, InputShiftAndBiasAddition) {
  auto layer = param_layer({{"buffer_bits", 10}, {"post_op_buffer_bits", 12}});
  layer->set<uint8_t>("input_shift", TensorType::uint8, Shape{2}, {1, 3});
  layer->set<int8_t>("bias", TensorType::int8, Shape{2}, {-3, 100});
  layer->set<uint8_t>("bias_shift", TensorType::uint8, Shape{2}, {2, 4});
  std::vector<sw::Operation> ops;
  sw::set_input_shift_op(&ops, "input_shift");
  const auto x = tensor<uint8_t>(TensorType::uint8, Shape{1, 2, 2}, {200, 50, 255, 100});
  const auto shifted = run(ops, *layer, x);
  // 200 << 1, 50 << 3, 255 << 1 = 510, 100 << 3 = 800 -> 511 at 10 bits.
  EXPECT_EQ(values<int32_t>(*shifted), (std::vector<int64_t>{400, 400, 510, 511}));

  std::vector<sw::Operation> bias;
  sw::set_bias_addition_op(&bias, "post_op_buffer_bits");
  // Bias -3 << 2 = -12; 100 << 4 = 1600; sums saturate at 2047.
  EXPECT_EQ(values<int32_t>(*run(bias, *layer, shifted)), (std::vector<int64_t>{388, 2000, 498, 2047}));

  // Parameters and variables are read when the operation runs.
  expect_error([&] { run(bias, *param_layer({}), shifted); }, "No such variable 'bias'.");
  auto no_width = param_layer({});
  no_width->set<int8_t>("bias", TensorType::int8, Shape{2}, {0, 0});
  no_width->set<uint8_t>("bias_shift", TensorType::uint8, Shape{2}, {0, 0});
  expect_error([&] { run(bias, *no_width, shifted); }, "Key post_op_buffer_bits not found");
}

// ReLU clipped at max_value << max_value_shift saturated to the working
// width; the LUT indexes its table with values rescaled to 11 bits.
TEST(LayerGraph, ReluAndLutActivations) {
  auto relu = param_layer({{"activation", 1}, {"post_op_buffer_bits", 10}});
  relu->set<uint8_t>("max_value", TensorType::uint8, Shape{2}, {100, 3});
  relu->set<uint8_t>("max_value_shift", TensorType::uint8, Shape{2}, {2, 10});
  std::vector<sw::Operation> ops;
  sw::set_layer_activation(*relu, &ops);
  ASSERT_EQ(ops.size(), 1u);
  const auto out = run(ops, *relu, ints(Shape{1, 2, 2}, {500, -5, 450, 600}));
  EXPECT_EQ(values<int32_t>(*out), (std::vector<int64_t>{400, 0, 400, 511}));

  auto lut = param_layer({{"activation", 2}, {"post_op_buffer_bits", 32}, {"output_bits", 4}});
  lut->set<uint8_t>("activation_scales", TensorType::uint8, Shape{2}, {2, 1});
  lut->set<int8_t>("activation_shift", TensorType::int8, Shape{2}, {0, 0});
  std::vector<int32_t> table(2048);
  for (int32_t i = 0; i < 2048; ++i) {
    table[i] = 3 * i;
  }
  lut->set<int32_t>("lut_values", TensorType::int32, Shape{2048}, table);
  std::vector<sw::Operation> lut_ops;
  sw::set_layer_activation(*lut, &lut_ops);
  ASSERT_EQ(lut_ops.size(), 1u);
  // 5 * 2 = 10 and -7 select entries 1034 and 1017; 5000 saturates at the
  // 11-bit index 1023 whatever the layer's output width.
  const auto looked = run(lut_ops, *lut, ints(Shape{1, 2, 2}, {5, -7, 5000, -5000}));
  EXPECT_EQ(values<int32_t>(*looked), (std::vector<int64_t>{3102, 3051, 6141, 0}));
}

// "threshold" selects the first-generation activation whatever the
// activation type; no activation at all when the layer has none.
TEST(LayerGraph, FirstGenerationActivation) {
  for (int activation : {0, 1}) {
    auto layer = param_layer({{"activation", activation}, {"act_bits", 2}}, IpVersion::v1);
    layer->set<int32_t>("threshold", TensorType::int32, Shape{1}, {3});
    layer->set<float>("act_step", TensorType::float32, Shape{1}, {1.0f});
    std::vector<sw::Operation> ops;
    sw::set_layer_activation(*layer, &ops);
    ASSERT_EQ(ops.size(), activation ? 1u : 0u);
    if (activation) {
      // d = x - 3; levels min(((16d - 1) * 4) / 256 + 1, 3).
      const auto out = run(ops, *layer, ints(Shape{4, 1, 1}, {3, 4, 8, 23}));
      EXPECT_EQ(values<uint8_t>(*out), (std::vector<int64_t>{0, 1, 2, 3}));
    }
  }
}

// First-generation pooling by "pool_type" at 20 bits; the max-pooling
// window comes from "pool_size" when present.
TEST(LayerGraph, PoolingSteps) {
  PoolingCalculatedParams pool;
  pool.stride_x = pool.stride_y = 2;
  pool.output_width = pool.output_height = 1;
  const auto x = ints(Shape{2, 2, 1}, {1, 2, 3, 4});
  struct Case {
    Params params;
    size_t nodes;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {{{"pool_type", 0}}, 0, 0},
      {{{"pool_type", 1}, {"pooling_width", 2}, {"pooling_height", 2}}, 1, 4},
      {{{"pool_type", 1}, {"pooling_width", 1}, {"pooling_height", 1}}, 1, 1},
      {{{"pool_type", 1}, {"pool_size", 2}, {"pooling_width", 1}, {"pooling_height", 1}}, 1, 4},
      {{{"pool_type", 2}}, 1, 10},
  };
  for (const auto& c : cases) {
    auto layer = param_layer(c.params, IpVersion::v1);
    std::vector<sw::Operation> ops;
    sw::set_pooling_op_v1(*layer, &ops, pool);
    ASSERT_EQ(ops.size(), c.nodes);
    if (c.nodes) {
      EXPECT_EQ(values<int32_t>(*run(ops, *layer, x)), (std::vector<int64_t>{c.expected}));
    }
  }
  // Global average pooling saturates at 20 bits.
  std::vector<sw::Operation> sum;
  sw::set_global_average_pooling_op(&sum, 20);
  auto layer = param_layer({});
  EXPECT_EQ(values<int32_t>(*run(sum, *layer, ints(Shape{2, 1, 1}, {400000, 400000}))),
            (std::vector<int64_t>{524287}));
  // A window that does not fit 8 bits is refused by the kernel.
  std::vector<sw::Operation> max;
  sw::set_max_pooling_op(&max, pool, 20);
  expect_error([&] { run(max, *param_layer({{"pool_size", 200}}), x); }, "pooling_width");
}

// The tail of a second-generation layer: activation, then global average
// pooling, then the rescale; first-generation layers get no such pooling.
TEST(LayerGraph, TailOrder) {
  const Params params = {{"activation", 1}, {"pool_type", 2}, {"post_op_buffer_bits", 32},
                         {"output_bits", 32}, {"buffer_bits", 32}};
  for (IpVersion ip : {IpVersion::v2, IpVersion::v1}) {
    auto layer = param_layer(params, ip);
    layer->set<uint8_t>("max_value", TensorType::uint8, Shape{1}, {100});
    layer->set<uint8_t>("max_value_shift", TensorType::uint8, Shape{1}, {0});
    layer->set<uint8_t>("output_scales", TensorType::uint8, Shape{1}, {2});
    layer->set<int8_t>("output_shift", TensorType::int8, Shape{1}, {0});
    const sw::Graph graph = sw::get_layer_graph(layer);
    const auto out = run(graph, ints(Shape{2, 1, 1}, {-5, 7}));
    if (ip == IpVersion::v2) {
      ASSERT_EQ(graph.size(), 3u);
      // ReLU first: 0 + 7, then doubled.
      EXPECT_EQ(values<int32_t>(*out), (std::vector<int64_t>{14}));
    } else {
      ASSERT_EQ(graph.size(), 2u);
      EXPECT_EQ(values<int32_t>(*out), (std::vector<int64_t>{0, 14}));
    }
  }
}

// Flattening takes the first three dimensions, missing ones counting as 1,
// and keeps the values and their order: row-major bytes as they are, other
// inputs converted to int32.
TEST(LayerGraph, Flatten) {
  const std::vector<Shape> shapes = {Shape{6}, Shape{2, 3}, Shape{1, 2, 3}, Shape{3, 2, 1, 1}};
  const std::vector<int8_t> data = {-6, 5, -4, 3, -2, 1};
  for (const Shape& shape : shapes) {
    const auto out = sw::flatten(tensor<int8_t>(TensorType::int8, shape, data));
    EXPECT_EQ(out->dimensions(), (Shape{1, 1, 6})) << shape.to_string();
    EXPECT_EQ(values<int8_t>(*out), (std::vector<int64_t>{-6, 5, -4, 3, -2, 1}));
  }
  // An int32 input is seen through a view that keeps it alive.
  std::shared_ptr<const Dense> source = ints(Shape{2, 3}, {1, 2, 3, 4, 5, 6});
  const auto view = sw::flatten(source);
  source.reset();
  EXPECT_EQ(values<int32_t>(*view), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  expect_error([] { sw::flatten(ints(Shape{1, 1, 2, 3}, {1, 2, 3, 4, 5, 6})); },
               "Cannot reshape with incompatible shape");
}

}  // namespace
}  // namespace lumeq
