// Seeded random values for the variables of a model's layers, each inside
// the range its hardware field holds, so that a program that places a value
// in the wrong slot shows a different number there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "model/dense.h"
#include "model/model.h"

namespace lumeq {
namespace testing {

// Inclusive ranges by variable name; names not listed keep their values.
inline const std::map<std::string, std::pair<int, int>>& seeded_ranges() {
  static const std::map<std::string, std::pair<int, int>> ranges = {
      {"weights", {-128, 127}},        {"output_scales", {1, 255}},    {"bias", {-128, 127}},
      {"bias_shift", {0, 31}},         {"output_shift", {-8, 7}},      {"input_shift", {0, 7}},
      {"max_value", {0, 255}},         {"max_value_shift", {0, 31}},   {"activation_shift", {-16, 15}},
      {"activation_scales", {1, 255}}, {"lut_values", {-8192, 8191}},  {"padding_value", {0, 255}},
  };
  return ranges;
}

// Values of `like`'s type and shape, uniform in [low, high] clipped to what
// the element type holds.
inline std::shared_ptr<Dense> seeded_like(const Dense& like, int low, int high, std::mt19937* random) {
  auto t = Dense::create(like.type(), like.dimensions(), like.layout());
  const uint64_t n = t->dimensions().num_elements();
  auto clip = [&](int lo, int hi) {
    low = std::max(low, lo);
    high = std::min(high, hi);
  };
  switch (like.type()) {
    case TensorType::int4: clip(-8, 7); break;
    case TensorType::int2: clip(-2, 1); break;
    case TensorType::uint4: clip(0, 15); break;
    case TensorType::uint2: clip(0, 3); break;
    case TensorType::uint8: clip(0, 255); break;
    case TensorType::int8: clip(-128, 127); break;
    case TensorType::int16: clip(-32768, 32767); break;
    case TensorType::uint16: clip(0, 65535); break;
    default: break;
  }
  std::uniform_int_distribution<int> pick(low, high);
  for (uint64_t i = 0; i < n; ++i) {
    const int v = pick(*random);
    switch (like.type()) {
      case TensorType::int32: t->data<int32_t>()[i] = v; break;
      case TensorType::float32: t->data<float>()[i] = static_cast<float>(v); break;
      case TensorType::int16: t->data<int16_t>()[i] = static_cast<int16_t>(v); break;
      case TensorType::uint16: t->data<uint16_t>()[i] = static_cast<uint16_t>(v); break;
      case TensorType::uint8:
      case TensorType::uint4:
      case TensorType::uint2: t->data<uint8_t>()[i] = static_cast<uint8_t>(v); break;
      default: t->data<int8_t>()[i] = static_cast<int8_t>(v); break;
    }
  }
  return std::shared_ptr<Dense>(std::move(t));
}

// Weights never 0, so that no check refuses a layer whose weights are all
// zero and no slot is mistaken for padding. `more` adds or replaces ranges.
inline void seed_variables(Model& model, uint32_t seed,
                           const std::map<std::string, std::pair<int, int>>& more = {}) {
  std::mt19937 random(seed);
  auto ranges = seeded_ranges();
  for (const auto& [name, range] : more) ranges[name] = range;
  for (const auto& layer : model.get_layers()) {
    Variables& vars = layer->variables();
    for (const auto& name : vars.names()) {
      const auto range = ranges.find(name);
      if (range == ranges.end()) continue;
      auto values = seeded_like(*vars.get(name), range->second.first, range->second.second, &random);
      if (name == "weights" && values->type() != TensorType::float32 && values->type() != TensorType::int32 &&
          values->type() != TensorType::int16 && values->type() != TensorType::uint16) {
        const uint64_t n = values->dimensions().num_elements();
        auto* w = values->data<int8_t>();
        for (uint64_t i = 0; i < n; ++i) {
          if (w[i] == 0) w[i] = 1;
        }
      }
      vars.set(name, values);
    }
  }
}

}  // namespace testing
}  // namespace lumeq
