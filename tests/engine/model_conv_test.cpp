// A chain of second-generation convolutions through the software engine,
// against a naive gather-form reference written here: InputConv2D ->
// Conv2D (max pooling) -> DepthwiseConv2D (stride 2) -> Conv2D (global
// average pooling). Also the node counts of each set-up and the transposed
// layers at any thread count.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/layer_graph.h"
#include "engine/setup_convolutions.h"
#include "layers/conv2d_transpose.h"
#include "layers/pooled_convolution.h"
#include "model/layer_impl.h"
#include "model_reference.h"

namespace lumeq {
namespace {

using namespace reference;

// An activation map (width, height, channels), RowMajor.
struct Image {
  uint32_t w = 0;
  uint32_t h = 0;
  uint32_t c = 0;
  Values v;

  Image(uint32_t width, uint32_t height, uint32_t channels, int64_t fill = 0)
      : w(width), h(height), c(channels), v(size_t{width} * height * channels, fill) {}
  int64_t& at(uint32_t x, uint32_t y, uint32_t ch) { return v[(size_t{x} * h + y) * c + ch]; }
  int64_t at(uint32_t x, uint32_t y, uint32_t ch) const { return v[(size_t{x} * h + y) * c + ch]; }
};

const ConvolutionalCalculatedParams& conv_of(const Layer& layer) {
  return dynamic_cast<const HasConvParams&>(layer).conv_calculated_params();
}

int64_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Gather form of a strided convolution; `tap(x, y, c)` is the padded input
// value (x, y in input coordinates, possibly outside), `weight(kx, ky, c, f)`
// the weight the accelerator applies at window offset (kx, ky).
template <typename Tap, typename Weight>
Image gather(const ConvolutionalCalculatedParams& g, int stride, int k, uint32_t channels, uint32_t filters,
             bool depthwise, Tap tap, Weight weight) {
  Image out(g.output_width, g.output_height, filters);
  for (uint32_t ox = 0; ox < out.w; ++ox) {
    for (uint32_t oy = 0; oy < out.h; ++oy) {
      for (uint32_t f = 0; f < filters; ++f) {
        int64_t acc = 0;
        for (int kx = 0; kx < k; ++kx) {
          for (int ky = 0; ky < k; ++ky) {
            const int x = stride * static_cast<int>(ox) + kx - g.pad_left;
            const int y = stride * static_cast<int>(oy) + ky - g.pad_top;
            for (uint32_t c = depthwise ? f : 0; c < (depthwise ? f + 1 : channels); ++c) {
              acc = wrap32(acc + tap(x, y, c) * weight(kx, ky, c, f));
            }
          }
        }
        out.at(ox, oy, f) = acc;
      }
    }
  }
  return out;
}

void saturate_all(Image* image, int bits) {
  for (auto& x : image->v) x = saturate(x, bits);
}

void add_bias(const Layer& layer, Image* image) {
  const int post = param(layer, "post_op_buffer_bits");
  const Values bias = var<int8_t>(layer, "bias");
  const Values bias_shift = var<uint8_t>(layer, "bias_shift");
  for (size_t i = 0; i < image->v.size(); ++i) {
    const size_t c = i % image->c;
    image->v[i] = saturate(image->v[i] + saturate(shift(bias[c], static_cast<int>(bias_shift[c])), post), post);
  }
}

Image max_pool(const Layer& layer, const Image& in) {
  const auto& p = dynamic_cast<const PooledConvolutionLayer&>(layer).pool_calculated_params();
  const int size = param(layer, "pool_size");
  const int bits = param(layer, "post_op_buffer_bits");
  Image out(p.output_width, p.output_height, in.c, -(int64_t{1} << (bits - 1)));
  for (uint32_t ox = 0; ox < out.w; ++ox) {
    for (uint32_t oy = 0; oy < out.h; ++oy) {
      for (int kx = 0; kx < size; ++kx) {
        for (int ky = 0; ky < size; ++ky) {
          const int x = p.stride_x * static_cast<int>(ox) + kx - p.pad_left;
          const int y = p.stride_y * static_cast<int>(oy) + ky - p.pad_top;
          if (x < 0 || y < 0 || x >= static_cast<int>(in.w) || y >= static_cast<int>(in.h)) continue;
          for (uint32_t c = 0; c < in.c; ++c) {
            out.at(ox, oy, c) = std::max(out.at(ox, oy, c), saturate(in.at(x, y, c), bits));
          }
        }
      }
    }
  }
  return out;
}

// Pooling, activation, global pooling and rescale: the rest of the chain
// after the bias.
Image tail(const Layer& layer, Image x) {
  const int post = param(layer, "post_op_buffer_bits");
  if (param(layer, "pool_type") == 1) {
    x = max_pool(layer, x);
  }
  const Values max_value = var<uint8_t>(layer, "max_value");
  const Values max_shift = var<uint8_t>(layer, "max_value_shift");
  for (size_t i = 0; i < x.v.size(); ++i) {
    const size_t c = i % x.c;
    const int64_t clip = saturate(shift(max_value[c], static_cast<int>(max_shift[c])), post);
    x.v[i] = x.v[i] < 0 ? 0 : std::min(x.v[i], clip);
  }
  if (param(layer, "pool_type") == 2) {
    Image sum(1, 1, x.c);
    for (size_t i = 0; i < x.v.size(); ++i) {
      sum.v[i % x.c] = saturate(sum.v[i % x.c] + x.v[i], post);
    }
    x = sum;
  }
  x.v = rescale(layer, x.v, post);
  return x;
}

Image input_conv2d(const Layer& layer, const Image& in) {
  const int k = param(layer, "kernel_size");
  const uint32_t filters = static_cast<uint32_t>(param(layer, "filters"));
  const Values pad = var<uint8_t>(layer, "padding_value");
  const Values w = var<int8_t>(layer, "weights");
  Image x = gather(
      conv_of(layer), param(layer, "kernel_stride"), k, in.c, filters, false,
      [&](int px, int py, uint32_t c) -> int64_t {
        const bool inside = px >= 0 && py >= 0 && px < static_cast<int>(in.w) && py < static_cast<int>(in.h);
        return inside ? in.at(px, py, c) : pad[c];
      },
      [&](int kx, int ky, uint32_t c, uint32_t f) { return w[((size_t(kx) * k + ky) * in.c + c) * filters + f]; });
  add_bias(layer, &x);
  saturate_all(&x, param(layer, "buffer_bits"));
  return tail(layer, x);
}

// Conv2D or DepthwiseConv2D: the event-driven kernel applies the stored
// weights rotated by 180 degrees.
Image conv2d(const Layer& layer, const Image& in, bool depthwise) {
  const int k = param(layer, "kernel_size");
  const int buffer = param(layer, "buffer_bits");
  const uint32_t filters = depthwise ? in.c : static_cast<uint32_t>(param(layer, "filters"));
  const Values in_shift = var<uint8_t>(layer, "input_shift");
  const Values w = var<int8_t>(layer, "weights");
  Image x = gather(
      conv_of(layer), param(layer, "kernel_stride"), k, in.c, filters, depthwise,
      [&](int px, int py, uint32_t c) -> int64_t {
        const bool inside = px >= 0 && py >= 0 && px < static_cast<int>(in.w) && py < static_cast<int>(in.h);
        return inside ? saturate(shift(in.at(px, py, c), static_cast<int>(in_shift[c])), buffer) : 0;
      },
      [&](int kx, int ky, uint32_t c, uint32_t f) {
        const size_t rx = k - 1 - kx;
        const size_t ry = k - 1 - ky;
        return depthwise ? w[(rx * k + ry) * in.c + c] : w[((rx * k + ry) * in.c + c) * filters + f];
      });
  saturate_all(&x, buffer);
  add_bias(layer, &x);
  return tail(layer, x);
}

struct ConvChain {
  std::unique_ptr<Model> model = Model::create();
  std::shared_ptr<Layer> input;
  std::shared_ptr<Layer> c1;
  std::shared_ptr<Layer> dw;
  std::shared_ptr<Layer> c3;

  explicit ConvChain(unsigned seed) {
    Params in = conv_params(6, 3, 2, 1, 0, {{"buffer_bits", 20}, {"post_op_buffer_bits", 22}});
    in.insert({{"input_x", 11}, {"input_y", 11}, {"input_channels", 3}});
    input = make(LayerType::InputConv2D, in, "ic");
    c1 = make(LayerType::Conv2D, conv_params(8, 3, 1, 1, 1, {{"buffer_bits", 20}, {"post_op_buffer_bits", 22}}), "c1");
    dw = make(LayerType::DepthwiseConv2D,
              conv_params(0, 3, 2, 1, 0, {{"buffer_bits", 14}, {"post_op_buffer_bits", 18}}), "dw");
    c3 = make(LayerType::Conv2D, conv_params(5, 3, 1, 1, 2, {{"buffer_bits", 24}, {"post_op_buffer_bits", 24}}), "c3");
    std::mt19937 gen(seed);
    for (const auto& layer : {input, c1, dw, c3}) {
      model->add(layer);
      auto ranges = kConvRanges;
      ranges["output_shift"] = layer == c3 ? std::make_pair(-14, -8) : std::make_pair(-12, -6);
      randomize(*layer, ranges, &gen);
    }
  }

  Values reference(const Values& sample) const {
    Image x(11, 11, 3);
    x.v = sample;
    return conv2d(*c3, conv2d(*dw, conv2d(*c1, input_conv2d(*input, x), false), true), false).v;
  }
};

TEST(ModelConv, ChainMatchesTheGatherReferenceAtAnyThreadCount) {
  ConvChain chain(7);
  std::mt19937 gen(2);
  const auto inputs = uint8_samples(Shape{21, 11, 11, 3}, &gen);
  const auto out = same_at_any_thread_count([&] { return chain.model->forward(inputs); });
  ASSERT_EQ(out->dimensions(), (Shape{21, 1, 1, 5}));
  const int8_t* got = out->data<int8_t>();
  size_t nonzero = 0;
  for (uint32_t n = 0; n < 21; ++n) {
    const Values expected = chain.reference(sample_values(*inputs, n));
    ASSERT_EQ(expected.size(), 5u);
    for (size_t f = 0; f < 5; ++f) {
      EXPECT_EQ(got[n * 5 + f], expected[f]) << n << " " << f;
      nonzero += expected[f] != 0;
    }
  }
  EXPECT_GT(nonzero, 20u);  // the fixture does not collapse to zeros
}

// Second-generation average pooling sums the whole convolution output
// whatever window it names, so a Dense1D behind it sizes its weights for a
// 1x1 input and computes what it computes behind a window of -1.
TEST(ModelConv, AveragePoolingWindowChangesNothing) {
  std::mt19937 samples_gen(4);
  const auto inputs = uint8_samples(Shape{3, 4, 4, 1}, &samples_gen);
  std::vector<std::shared_ptr<Dense>> outputs;
  for (const int window : {-1, 3}) {
    auto model = Model::create();
    Params conv = conv_params(1, 1, 2, 1, 2, {{"buffer_bits", 20}, {"post_op_buffer_bits", 20}});
    conv["pool_size"] = window;
    conv["pool_stride"] = window == -1 ? -1 : 1;
    const auto c = make(LayerType::Conv2D, conv, "c");
    const auto d = make(LayerType::Dense1D, {{"units", 5}, {"output_bits", 8}, {"buffer_bits", 32}, {"activation", 1}},
                        "d");
    model->add(input_data(4, 4, 1));
    std::mt19937 gen(9);
    for (const auto& layer : {c, d}) {
      model->add(layer);
      randomize(*layer, kConvRanges, &gen);
    }
    EXPECT_EQ(c->output_dimensions(), (Shape{1, 1, 1}));
    outputs.push_back(model->forward(inputs));
    EXPECT_EQ(outputs.back()->dimensions(), (Shape{3, 1, 1, 5}));
  }
  EXPECT_TRUE(*outputs[0] == *outputs[1]);
}

// SameUpper input convolutions against the reference, which reads the
// padding before only: the padding after is where no window reaches or
// exactly where the last one ends, so it changes no value. A 1x1 kernel at
// stride 2 on an even image puts -1 there (the last column is never read);
// 3x3 at stride 3 puts 1 on 9 (the last window covers 5-7) and on 10 (it
// covers 8-10), 0 on 6; 5x5 at stride 3 puts 2 on 9 and 1 on 6.
TEST(ModelConv, SameUpperInputConvolutionWhateverItsPaddingAfter) {
  struct Row {
    uint32_t width;
    uint32_t height;
    int kernel;
    int stride;
    int pad_right;
    int pad_bottom;
  };
  const Row rows[] = {
      {8, 6, 1, 1, 0, 0}, {8, 6, 1, 2, -1, -1}, {9, 9, 3, 3, 1, 1}, {10, 6, 3, 3, 1, 0}, {9, 6, 5, 3, 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.width << "x" << row.height << " kernel " << row.kernel << " stride "
                                      << row.stride);
    auto model = Model::create();
    Params in = conv_params(4, row.kernel, row.stride, 2, 0, {{"buffer_bits", 20}, {"post_op_buffer_bits", 22}});
    in.insert({{"input_x", static_cast<int>(row.width)}, {"input_y", static_cast<int>(row.height)},
               {"input_channels", 3}});
    const auto layer = make(LayerType::InputConv2D, in, "ic");
    model->add(layer);
    std::mt19937 gen(5);
    auto ranges = kConvRanges;
    ranges["output_shift"] = {-10, -6};
    randomize(*layer, ranges, &gen);
    ASSERT_EQ(conv_of(*layer).pad_right, row.pad_right);
    ASSERT_EQ(conv_of(*layer).pad_bottom, row.pad_bottom);
    const auto inputs = uint8_samples(Shape{3, row.width, row.height, 3}, &gen);
    const auto out = model->forward(inputs);
    const auto side = [&](uint32_t size) { return (size + row.stride - 1) / row.stride; };
    ASSERT_EQ(out->dimensions(), (Shape{3, side(row.width), side(row.height), 4}));
    for (uint32_t n = 0; n < 3; ++n) {
      Image x(row.width, row.height, 3);
      x.v = sample_values(*inputs, n);
      const Values expected = input_conv2d(*layer, x).v;
      ASSERT_EQ(expected.size(), out->size() / 3);
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(out->data<int8_t>()[n * expected.size() + i], expected[i]) << n << " " << i;
      }
    }
  }
}

// SameUpper max pooling whose window equals its stride on an odd map: on 9
// columns the 3/3 windows cover columns 0-1 (one padding column before),
// 2-4 and 5-7, so that column 8 and the padding after it are read by no
// window. The convolutions pass each channel through unchanged (the centre
// tap of a 3x3 kernel, which the rotation leaves in place), so the outputs
// are the maxima of the input windows, worked out by hand below.
TEST(ModelConv, SameUpperMaxPoolingAsWideAsItsStrideOnAnOddMap) {
  constexpr uint32_t kSide = 9, kChannels = 4;
  for (const bool depthwise : {false, true}) {
    SCOPED_TRACE(depthwise ? "depthwise" : "conv");
    auto model = Model::create();
    Params params = {{"kernel_size", 3}, {"kernel_stride", 1}, {"padding", 2},  {"pool_type", 1},
                     {"pool_size", 3},   {"pool_stride", 3},   {"activation", 0}, {"output_bits", 8},
                     {"buffer_bits", 20}, {"post_op_buffer_bits", 20}};
    if (!depthwise) params["filters"] = kChannels;
    const auto layer = make(depthwise ? LayerType::DepthwiseConv2D : LayerType::Conv2D, params, "pooled");
    model->add(input_data(kSide, kSide, kChannels));
    model->add(layer);
    ASSERT_EQ(layer->output_dimensions(), (Shape{3, 3, kChannels}));
    auto& vars = static_cast<LayerImpl&>(*layer).variables_impl();
    const std::shared_ptr<Dense> weights = vars.get("weights");
    std::fill_n(weights->data<int8_t>(), weights->size(), int8_t{0});
    for (uint32_t c = 0; c < kChannels; ++c) {
      // Centre tap (1, 1) of channel c into filter c (depthwise: its own).
      const size_t centre = (size_t{1} * 3 + 1) * kChannels + c;
      weights->data<int8_t>()[depthwise ? centre : centre * kChannels + c] = 1;
    }
    std::fill_n(vars.get("output_scales")->data<uint8_t>(), kChannels, uint8_t{1});
    for (const char* zero : {"input_shift", "bias", "bias_shift", "output_shift"}) {
      const std::shared_ptr<Dense> t = vars.get(zero);
      std::fill_n(t->buffer()->data(), t->buffer()->size(), char{0});
    }
    // Pixel (x, y, c) holds 10x + y + c: the last column and row hold the
    // largest values, so reading them would show.
    std::shared_ptr<Dense> image = Dense::create(TensorType::uint8, Shape{1, kSide, kSide, kChannels},
                                                 Dense::Layout::RowMajor);
    for (uint32_t x = 0; x < kSide; ++x)
      for (uint32_t y = 0; y < kSide; ++y)
        for (uint32_t c = 0; c < kChannels; ++c) image->data<uint8_t>()[(x * kSide + y) * kChannels + c] = 10 * x + y + c;
    const auto out = same_at_any_thread_count([&] { return model->forward(image); });
    ASSERT_EQ(out->dimensions(), (Shape{1, 3, 3, kChannels}));
    const int last_of_window[] = {1, 4, 7};
    for (uint32_t ox = 0; ox < 3; ++ox)
      for (uint32_t oy = 0; oy < 3; ++oy)
        for (uint32_t c = 0; c < kChannels; ++c) {
          EXPECT_EQ(out->data<int8_t>()[(ox * 3 + oy) * kChannels + c],
                    10 * last_of_window[ox] + last_of_window[oy] + static_cast<int>(c))
              << ox << " " << oy << " " << c;
        }
  }
}

// A DepthwiseConv2D reading bytes with no input shift (the engine hands the
// bytes to the kernel as they are).
TEST(ModelConv, DepthwiseOnUnshiftedBytes) {
  auto model = Model::create();
  auto in = input_data(9, 8, 6);
  auto dw = make(LayerType::DepthwiseConv2D,
                 conv_params(0, 3, 1, 1, 0, {{"buffer_bits", 20}, {"post_op_buffer_bits", 20}}),
                 "dw");
  model->add(in);
  model->add(dw);
  std::mt19937 gen(3);
  auto ranges = kConvRanges;
  ranges["input_shift"] = {0, 0};
  ranges["output_shift"] = {-10, -6};
  randomize(*dw, ranges, &gen);
  const auto inputs = uint8_samples(Shape{5, 9, 8, 6}, &gen);
  const auto out = same_at_any_thread_count([&] { return model->forward(inputs); });
  ASSERT_EQ(out->type(), TensorType::int8);
  size_t nonzero = 0;
  for (uint32_t n = 0; n < 5; ++n) {
    Image x(9, 8, 6);
    x.v = sample_values(*inputs, n);
    const Values expected = conv2d(*dw, x, true).v;
    ASSERT_EQ(expected.size(), 9u * 8 * 6);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(out->data<int8_t>()[n * expected.size() + i], expected[i]) << n << " " << i;
      nonzero += expected[i] != 0;
    }
  }
  EXPECT_GT(nonzero, 100u);  // the fixture does not collapse to zeros
}

// Node counts of each set-up (activation and rescale of the graph's tail
// included).
TEST(ModelConv, NodeCounts) {
  ConvChain chain(13);
  const std::vector<std::pair<std::shared_ptr<Layer>, size_t>> counts = {
      {chain.input, 5},  // input conv, bias, saturation, ReLU, rescale
      {chain.c1, 6},     // shift, conv, bias, max pooling, ReLU, rescale
      {chain.dw, 5},     // shift, depthwise conv, bias, ReLU, rescale
      {chain.c3, 6}};    // shift, conv, bias, ReLU, global pooling, rescale
  for (const auto& [layer, count] : counts) {
    EXPECT_EQ(sw::get_layer_graph(layer).size(), count) << layer->get_name();
  }
}

// New weights given to a layer between two runs are seen by the next run,
// at any thread count: through Variables::set, and written in place through
// the writable variables (as learning writes them), which keeps the mapped
// sequence and the packed layouts its kernels made in the runs before.
TEST(ModelConv, NewWeightsBetweenRunsAreSeen) {
  ConvChain chain(13);
  std::mt19937 gen(4);
  const auto inputs = uint8_samples(Shape{6, 11, 11, 3}, &gen);
  for (const bool in_place : {true, false}) {
    for (const auto& layer : {chain.c1, chain.dw, chain.c3}) {
      const std::shared_ptr<Dense> before = chain.model->forward(inputs);
      const std::shared_ptr<Dense> stored = static_cast<LayerImpl&>(*layer).variables_impl().get("weights");
      std::shared_ptr<Dense> fresh = Dense::create(TensorType::int8, stored->dimensions(), stored->layout());
      std::uniform_int_distribution<int> weight(-128, 127);
      for (uint64_t i = 0; i < fresh->size(); ++i) fresh->data<int8_t>()[i] = static_cast<int8_t>(weight(gen));
      if (in_place) {
        std::copy(fresh->data<int8_t>(), fresh->data<int8_t>() + fresh->size(), stored->data<int8_t>());
      } else {
        layer->variables().set("weights", fresh);
      }
      const auto out = same_at_any_thread_count([&] { return chain.model->forward(inputs); });
      const std::string where = layer->get_name() + (in_place ? " in place" : " set");
      EXPECT_NE(bytes(*out), bytes(*before)) << where;  // the new weights change the outputs
      for (uint32_t n = 0; n < 6; ++n) {
        const Values expected = chain.reference(sample_values(*inputs, n));
        for (size_t f = 0; f < 5; ++f) {
          EXPECT_EQ(out->data<int8_t>()[n * 5 + f], expected[f]) << where << " sample " << n << " " << f;
        }
      }
    }
  }
}

// Transposed layers: three operations of their own whatever their pool
// parameters, stride 2 geometry, results independent of the thread count.
TEST(ModelConv, TransposedLayersAtAnyThreadCount) {
  auto model = Model::create();
  auto in = input_data(5, 4, 3);
  auto up = make(LayerType::Conv2DTranspose,
                 {{"filters", 4}, {"kernel_size", 3}, {"output_bits", 8}, {"buffer_bits", 12}, {"activation", 1}},
                 "up");
  auto dup = make(LayerType::DepthwiseConv2DTranspose,
                  {{"kernel_size", 4}, {"output_bits", 8}, {"buffer_bits", 12}, {"activation", 0}}, "dup");
  model->add(in);
  model->add(up);
  model->add(dup);
  std::mt19937 gen(8);
  for (const auto& layer : {up, dup}) {
    auto ranges = kConvRanges;
    ranges["output_shift"] = {-9, -4};
    randomize(*layer, ranges, &gen);
  }
  EXPECT_EQ(sw::get_layer_graph(up).size(), 5u);   // shift, transposed conv, bias, ReLU, rescale
  EXPECT_EQ(sw::get_layer_graph(dup).size(), 4u);  // shift, transposed conv, bias, rescale
  const auto inputs = uint8_samples(Shape{17, 5, 4, 3}, &gen);
  const auto out = same_at_any_thread_count([&] { return model->forward(inputs); });
  EXPECT_EQ(out->dimensions(), (Shape{17, 20, 16, 4}));
  const int8_t* got = out->data<int8_t>();
  EXPECT_NE(std::count(got, got + out->size(), int8_t{0}), static_cast<long>(out->size()));
}

TEST(ModelConv, SaturationInPlace) {
  auto t = Dense::create(TensorType::int32, Shape{4}, Dense::Layout::RowMajor);
  const int32_t values[] = {200, -300, 5, INT32_MIN};
  std::copy(values, values + 4, t->data<int32_t>());
  sw::saturate_in_place(t.get(), 32);
  EXPECT_EQ(t->data<int32_t>()[3], INT32_MIN);
  sw::saturate_in_place(t.get(), 8);
  EXPECT_EQ(std::vector<int32_t>(t->data<int32_t>(), t->data<int32_t>() + 4),
            (std::vector<int32_t>{127, -128, 5, -128}));
  EXPECT_THROW(sw::saturate_in_place(t.get(), 0), std::invalid_argument);
  EXPECT_THROW(sw::saturate_in_place(t.get(), 33), std::invalid_argument);
  auto bytes8 = Dense::create(TensorType::int8, Shape{4}, Dense::Layout::RowMajor);
  EXPECT_THROW(sw::saturate_in_place(bytes8.get(), 8), std::runtime_error);  // the type check
}

}  // namespace
}  // namespace lumeq
