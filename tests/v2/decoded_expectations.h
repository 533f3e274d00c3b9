// Expectations on decoded second-generation blocks, shared by the recorder
// tests and the program-content tests: a record's blocks in order, and memory
// images compared value by value with the layer's variables. Nothing here
// calls the library's formatters.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/program_decoder.h"
#include "common/v2_program_view.h"
#include "mapping/hw_ident.h"
#include "model/dense.h"
#include "model/layer.h"
#include "program/program_record.h"

namespace lumeq {
namespace v2_test {

// Target codes of the configuration header, by target.
constexpr uint8_t kCodeWeights0 = 0, kCodeWeights1 = 1, kCodeInputShift = 2, kCodeMergeShift = 3,
                  kCodeVariables = 4, kCodeLut = 5, kCodeFnpMemory = 6, kCodeRegisters = 8;

// Element of a tensor at up to four coordinates, through its strides.
inline int element(const Dense& t, std::initializer_list<uint32_t> coords) {
  uint64_t at = 0;
  size_t i = 0;
  for (uint32_t c : coords) at += uint64_t{c} * t.strides().at(i++);
  switch (t.type()) {
    case TensorType::uint8:
    case TensorType::uint4:
    case TensorType::uint2: return t.data<uint8_t>()[at];
    case TensorType::int32: return t.data<int32_t>()[at];
    default: return t.data<int8_t>()[at];
  }
}

inline int var(const Layer& layer, const char* name, uint32_t i) {
  return element(*layer.variables().get(name), {i});
}

// 8-bit ordinary convolution weights of filters start .. start + n - 1,
// weights tensor (kernel x, kernel y, channel, filter).
inline void expect_conv_weights(const std::vector<uint32_t>& payload, const Dense& w, uint32_t start, uint32_t n) {
  const uint32_t k = w.dimensions()[0], channels = w.dimensions()[2];
  const auto got = decoded::v2::conv_weights8(payload, k, n, channels);
  for (uint32_t c = 0; c < channels; ++c)
    for (uint32_t f = 0; f < n; ++f)
      for (uint32_t y = 0; y < k; ++y)
        for (uint32_t x = 0; x < k; ++x)
          ASSERT_EQ(got[((size_t{c} * n + f) * k + y) * k + x], element(w, {x, y, c, start + f}))
              << "channel " << c << " filter " << start + f << " at " << x << "," << y;
}

// 8-bit depthwise weights of channels start .. start + n - 1, weights tensor
// (kernel x, kernel y, 1, channel) or (kernel x, kernel y, channel, 1).
inline void expect_depthwise_weights(const std::vector<uint32_t>& payload, const Dense& w, uint32_t start,
                                     uint32_t n) {
  const uint32_t k = w.dimensions()[0];
  const bool channel_last = w.dimensions()[2] == 1;
  const auto got = decoded::v2::depthwise_weights8(payload, k, n);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t y = 0; y < k; ++y)
      for (uint32_t x = 0; x < k; ++x)
        ASSERT_EQ(got[(size_t{i} * k + y) * k + x],
                  channel_last ? element(w, {x, y, 0, start + i}) : element(w, {x, y, start + i, 0}))
            << "channel " << start + i << " at " << x << "," << y;
}

// The variable records of neurons start .. start + n - 1.
inline void expect_variables(const std::vector<uint32_t>& payload, const Layer& layer, uint32_t start, uint32_t n) {
  const auto vars = decoded::v2::neuron_variables(payload);
  ASSERT_EQ(vars.size(), n);
  auto value = [&](const char* name, uint32_t i) { return layer.variables().has(name) ? var(layer, name, i) : 0; };
  for (uint32_t j = 0; j < n; ++j) {
    EXPECT_EQ(vars[j].output_scale, value("output_scales", start + j)) << "neuron " << start + j;
    EXPECT_EQ(vars[j].bias, value("bias", start + j)) << "neuron " << start + j;
    EXPECT_EQ(vars[j].bias_shift, value("bias_shift", start + j)) << "neuron " << start + j;
    EXPECT_EQ(vars[j].output_shift, value("output_shift", start + j)) << "neuron " << start + j;
  }
}

// What one block of a record must hold: destination, target code, address,
// and either exactly `words` or whatever `check` accepts.
struct ExpectedBlock {
  hw::Ident ident;
  uint8_t code;
  std::vector<uint32_t> words;
  std::function<void(const std::vector<uint32_t>&)> check = nullptr;
  uint16_t address = 0;
};

// The record's blocks, decoded track by track, one after the other.
inline std::vector<decoded::Block> decoded_blocks(const program::Record& record) {
  std::vector<decoded::Block> blocks;
  for (const auto& track : record.tracks) {
    for (auto& b : decoded::decode_track(track.words)) blocks.push_back(std::move(b));
  }
  return blocks;
}

inline void expect_blocks(const program::Record& record, const std::vector<ExpectedBlock>& expected) {
  const auto blocks = decoded_blocks(record);
  ASSERT_EQ(blocks.size(), expected.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    const auto& e = expected[i];
    SCOPED_TRACE("block " + std::to_string(i));
    EXPECT_EQ(b.column, e.ident.col);
    EXPECT_EQ(b.row, e.ident.row);
    EXPECT_EQ(b.np_id, e.ident.id);
    EXPECT_EQ(b.code, e.code);
    EXPECT_EQ(b.address, e.address);
    if (e.check) {
      e.check(b.payload);
    } else {
      EXPECT_EQ(b.payload, e.words);
    }
  }
}

}  // namespace v2_test
}  // namespace lumeq
