// Naive reference arithmetic and model-building helpers of the end-to-end
// engine tests: 64-bit scalars, floor divisions for right shifts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fake_graph.h"
#include "model/layer_impl.h"
#include "model/model.h"

namespace lumeq {
namespace reference {

using Params = std::map<std::string, int>;
using Values = std::vector<int64_t>;

inline int64_t saturate(int64_t v, int bits) {
  const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
  return std::max(-hi - 1, std::min(hi, v));
}

inline int64_t floor_div(int64_t v, int64_t d) {
  const int64_t q = v / d;
  return (v % d != 0 && v < 0) ? q - 1 : q;
}

// Positive: times 2^s; negative: divided by 2^-s, halves rounded up.
inline int64_t shift(int64_t v, int s) {
  if (s >= 0) {
    return v * (int64_t{1} << s);
  }
  const int64_t d = int64_t{1} << -s;
  return floor_div(v + d / 2, d);
}

template <typename T>
Values var(const Layer& layer, const std::string& name) {
  const auto t = layer.variables().get(name);
  return {t->data<T>(), t->data<T>() + t->size()};
}

inline int param(const Layer& layer, const std::string& key) { return layer.params()->get(key); }

// Rescale to "output_bits" (8: int8 range, 32: int32 range); element m
// belongs to channel m mod C, C the number of scales.
inline Values rescale(const Layer& layer, const Values& x, int in_bits) {
  const Values scales = var<uint8_t>(layer, "output_scales");
  const Values shifts = var<int8_t>(layer, "output_shift");
  Values out(x.size());
  for (size_t m = 0; m < x.size(); ++m) {
    const size_t c = m % scales.size();
    const int64_t p = saturate(x[m] * scales[c], in_bits);
    out[m] = saturate(shift(p, static_cast<int>(shifts[c])), param(layer, "output_bits"));
  }
  return out;
}

inline std::shared_ptr<Layer> make(LayerType type, const Params& params, const std::string& name) {
  const auto p = LayerParams::create(type, params);
  return Layer::create(p.get(), name);
}

inline std::shared_ptr<Layer> input_data(uint32_t w, uint32_t h, uint32_t c) {
  return make(LayerType::InputData,
              {{"input_bits", 8}, {"input_width", int(w)}, {"input_height", int(h)}, {"input_channels", int(c)},
               {"input_signed", 0}},
              "in");
}

// Fills the variables of `layer` named in `ranges` with random values of
// their range; the layer's other variables keep their defaults.
inline void randomize(Layer& layer, const std::map<std::string, std::pair<int, int>>& ranges, std::mt19937* gen) {
  auto& vars = static_cast<LayerImpl&>(layer).variables_impl();
  for (const auto& [name, range] : ranges) {
    std::shared_ptr<Dense> t = vars.get(name);
    if (!t) {
      continue;
    }
    std::uniform_int_distribution<int> dist(range.first, range.second);
    for (uint64_t i = 0; i < t->size(); ++i) {
      const int v = dist(*gen);
      switch (t->type()) {
        case TensorType::int8:
        case TensorType::int4:
        case TensorType::int2: t->data<int8_t>()[i] = static_cast<int8_t>(v); break;
        case TensorType::uint8: t->data<uint8_t>()[i] = static_cast<uint8_t>(v); break;
        case TensorType::int16: t->data<int16_t>()[i] = static_cast<int16_t>(v); break;
        case TensorType::uint16: t->data<uint16_t>()[i] = static_cast<uint16_t>(v); break;
        case TensorType::int32: t->data<int32_t>()[i] = v; break;
        case TensorType::float32: t->data<float>()[i] = static_cast<float>(v) / 8.0f; break;
        default: FAIL() << name;
      }
    }
  }
}

using Bits = std::map<std::string, int>;

// A second-generation convolution's parameters: `filters` (none for a
// depthwise one), a square kernel, no pooling (0), max (1, 2x2 by 2) or
// global average pooling (2), and the buffer widths in `bits`.
inline Params conv_params(int filters, int kernel, int stride, int padding, int pool_type, const Bits& bits) {
  Params p = {{"kernel_size", kernel}, {"kernel_stride", stride}, {"padding", padding}, {"pool_type", pool_type},
              {"pool_size", pool_type == 1 ? 2 : -1}, {"pool_stride", pool_type == 1 ? 2 : -1}, {"activation", 1},
              {"output_bits", 8}};
  if (filters > 0) p["filters"] = filters;
  for (const auto& [key, value] : bits) p[key] = value;
  return p;
}

// The ranges `randomize` gives a convolution's variables (output_shift aside).
inline const std::map<std::string, std::pair<int, int>> kConvRanges = {
    {"weights", {-128, 127}}, {"input_shift", {0, 3}},    {"bias", {-128, 127}},
    {"bias_shift", {0, 8}},   {"output_scales", {1, 9}}, {"max_value", {0, 255}},
    {"max_value_shift", {0, 12}}, {"padding_value", {0, 255}}};

inline std::shared_ptr<Dense> uint8_samples(const Shape& shape, std::mt19937* gen) {
  std::shared_ptr<Dense> t = Dense::create(TensorType::uint8, shape, Dense::Layout::RowMajor);
  std::uniform_int_distribution<int> dist(0, 255);
  for (uint64_t i = 0; i < t->size(); ++i) {
    t->data<uint8_t>()[i] = static_cast<uint8_t>(dist(*gen));
  }
  return t;
}

inline Values sample_values(const Dense& samples, size_t n) {
  const size_t per = samples.size() / samples.dimensions()[0];
  const uint8_t* data = samples.data<uint8_t>() + n * per;
  return {data, data + per};
}

inline std::vector<char> bytes(const Dense& t) {
  const char* data = t.buffer()->data();
  return {data, data + t.buffer()->size()};
}

// Runs `run` with one thread and with every core: the results are the same
// bytes; returns them.
template <typename F>
std::shared_ptr<Dense> same_at_any_thread_count(F&& run) {
  testing::set_thread_count(1);
  const std::shared_ptr<Dense> one = run();
  testing::set_thread_count(std::max(2, testing::max_thread_count()));
  const std::shared_ptr<Dense> all = run();
  testing::set_thread_count(testing::max_thread_count());
  EXPECT_EQ(one->dimensions(), all->dimensions());
  EXPECT_EQ(bytes(*one), bytes(*all));
  return all;
}

}  // namespace reference
}  // namespace lumeq
